#include "src/context/job_import_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/json/json.h"
#include "src/context/job_context.h"
#include "src/names/version.h"
#include "tests/support/build_paths.h"
#include "tests/support/loopback_server.h"

namespace kestro::context {
namespace {

using namespace std::chrono_literals;
using job_import::Address;
using job_import::FetchSeam;
using SteadyClock = std::chrono::steady_clock;

// A piece of a raw reply, written after `delay`.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

// An HTTP server on a free port of 127.0.0.1 that writes exactly the bytes a test gives it, so
// that replies can break the rules (bytes HTTP libraries would refuse, missing headers, lengths
// that lie). One request per connection; the connection closes after the reply. Every wait ends
// at once when the server stops.
class RawServer {
 public:
  using Handler = std::function<std::vector<Piece>(const std::string& target)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "could not listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  // The request heads in the order they arrived.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void accept_loop() {
    while (!stopping()) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping()) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      const std::string request_line = head.substr(0, head.find("\r\n"));
      const std::size_t space = request_line.find(' ');
      const std::string target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      for (const Piece& piece : handler_(target)) {
        {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, piece.delay, [this] { return stopping_; })) break;
        }
        if (::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds to it, before the join
  mutable std::mutex mu_;                 // guards stopping_ and heads_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> heads_;
};

std::string reply(std::string status, std::vector<std::string> headers, const std::string& body,
                  bool with_length = true) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& header : headers) out += header + "\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "Connection: close\r\n\r\n" + body;
}

const JobLabels kLabels{"Role",           "Company",    "Responsibilities", "Qualifications",
                        "Skills",         "Experience", "Employment type",  "Work location",
                        "Benefits",       "Education",  "Salary",           "Location",
                        "Applicant location"};

// A page whose posting is its visible text.
const std::string kPostingText = "Backend engineer wanted. " + std::string(180, 'p');
const std::string kPage = "<!doctype html><html><body><main><p>" + kPostingText + "</p></main></body></html>";

std::vector<Piece> html_page(const std::string& page = kPage) {
  return {{0ms, reply("200 OK", {"Content-Type: text/html; charset=utf-8"}, page)}};
}

// The seam for a test server: every host name is 127.0.0.1, loopback and public addresses are
// allowed, and connections go to the server's port.
FetchSeam test_seam(std::uint16_t port, std::atomic<int>* connects = nullptr) {
  FetchSeam seam;
  seam.address_allowed = [](const Address& address) {
    return address.is_loopback() || job_import::public_ip(address);
  };
  seam.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<Address>> {
    return std::vector<Address>{asio::ip::make_address("127.0.0.1")};
  };
  seam.port_override = port;
  if (connects != nullptr) seam.on_connect = [connects](std::string_view) { ++*connects; };
  return seam;
}

Result<ImportedJob> run_fetch(const std::string& link, FetchSeam seam, bool with_deadline = false) {
  async::Runtime runtime;
  auto work = with_deadline ? job_import::import_job(link, kLabels, std::move(seam))
                            : job_import::fetch(link, kLabels, std::move(seam));
  return async::block_on(runtime, std::move(work), 120s);
}

std::string outcome(const Result<ImportedJob>& result) {
  return result ? "ok " + result->resolvedUrl : result.error();
}

std::vector<Piece> redirect(std::string status, std::string location) {
  return {{0ms, reply(std::move(status), {"Location: " + location, "Content-Type: text/html"}, "")}};
}

TEST(JobImportFetch, FollowsUpToFiveRedirectsByHand) {
  // /chain/<limit>/<n> redirects to n + 1 until n reaches the limit, with every 3xx status and
  // every form a location can take; a cookie set on the way is never sent back.
  RawServer server([](const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const int n = std::stoi(target.substr(slash + 1));
    const std::string base = target.substr(0, slash + 1);
    const int limit = std::stoi(target.substr(7, slash - 7));
    if (n >= limit) return html_page();
    const std::string next = std::to_string(n + 1);
    const std::vector<std::pair<std::string, std::string>> hops = {
        {"301 Moved Permanently", base + next},
        {"302 Found", "http://job.test" + base + next},
        {"303 See Other", next},
        {"304 Not Modified", "//job.test" + base + next},
        {"307 Temporary Redirect", base + next + "#part"},
        {"308 Permanent Redirect", base + next},
    };
    auto pieces = redirect(hops[n].first, hops[n].second);
    pieces[0].bytes.insert(pieces[0].bytes.find("\r\n") + 2, "Set-Cookie: session=1\r\n");
    return pieces;
  });
  const auto five = run_fetch("http://job.test/chain/5/0#top", test_seam(server.port()));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->description, kPostingText);
  // The fragment of a redirect target stays in the URL; the link's own was removed.
  EXPECT_EQ(five->resolvedUrl, "http://job.test/chain/5/5#part");
  ASSERT_EQ(server.heads().size(), 6u);
  for (const std::string& head : server.heads()) {
    EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
  }
  EXPECT_EQ(server.heads()[0].substr(0, server.heads()[0].find("\r\n")), "GET /chain/5/0 HTTP/1.1");

  EXPECT_EQ(outcome(run_fetch("http://job.test/chain/6/0", test_seam(server.port()))), kJobFetchFailed);
  EXPECT_EQ(server.heads().size(), 12u);
}

TEST(JobImportFetch, RedirectsNeedAUsableLocation) {
  RawServer server([](const std::string& target) -> std::vector<Piece> {
    if (target == "/no-location") return {{0ms, reply("302 Found", {"Content-Type: text/html"}, "")}};
    if (target == "/304-no-location") return {{0ms, reply("304 Not Modified", {}, "")}};
    if (target == "/non-ascii") return redirect("302 Found", "/caf\xC3\xA9");
    if (target == "/unparsable") return redirect("302 Found", "http://[nope/");
    if (target == "/to-private") return redirect("302 Found", "http://10.0.0.1/");
    if (target == "/to-port") return redirect("302 Found", "http://job.test:8080/");
    if (target == "/to-ftp") return redirect("302 Found", "ftp://job.test/");
    if (target == "/empty") return redirect("302 Found", "");
    if (target == "/missing") return {{0ms, reply("404 Not Found", {"Content-Type: text/html"}, kPage)}};
    if (target == "/error") return {{0ms, reply("500 Internal Server Error", {"Content-Type: text/html"}, kPage)}};
    if (target == "/informational") return {{0ms, reply("299 Odd", {"Content-Type: text/html"}, kPage)}};
    return html_page();
  });
  const struct {
    const char* path;
    std::string result;
    std::size_t requests;
  } cases[] = {
      {"/no-location", kJobFetchFailed, 1},
      {"/304-no-location", kJobFetchFailed, 1},
      {"/non-ascii", kJobFetchFailed, 1},
      {"/unparsable", kJobInvalidUrl, 1},
      {"/to-private", kJobInvalidUrl, 1},
      {"/to-port", kJobInvalidUrl, 1},
      {"/to-ftp", kJobInvalidUrl, 1},
      {"/empty", kJobFetchFailed, 6},  // resolves to itself, again and again
      {"/missing", kJobFetchFailed, 1},
      {"/error", kJobFetchFailed, 1},
      {"/informational", "ok http://job.test/informational", 1},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run_fetch(std::string("http://job.test") + c.path, test_seam(server.port()))), c.result)
        << c.path;
    EXPECT_EQ(server.heads().size() - before, c.requests) << c.path;
    before = server.heads().size();
  }
}

TEST(JobImportFetch, OnlyHtmlContentTypes) {
  const struct {
    std::string header;  // the whole header line, or empty for none
    std::string result;
  } cases[] = {
      {"Content-Type: text/html", "ok"},
      {"Content-Type: text/html;charset=windows-1251", "ok"},
      {"Content-Type: application/xhtml+xml", "ok"},
      {"Content-Type: text/plain", kJobUnsupportedPage},
      {"Content-Type: application/json", kJobUnsupportedPage},
      {"", kJobUnsupportedPage},
      {"Content-Type: TEXT/HTML", kJobUnsupportedPage},
      {"Content-Type:  text/html", "ok"},  // the field value's leading space is not part of it
      {"Content-Type: text/htmlx", "ok"},  // a prefix test, as stated
      {"Content-Type: text/html; x=\xC3\xA9", kJobUnsupportedPage},
  };
  for (const auto& c : cases) {
    RawServer server([&](const std::string&) {
      std::vector<std::string> headers;
      if (!c.header.empty()) headers.push_back(c.header);
      return std::vector<Piece>{{0ms, reply("200 OK", headers, kPage)}};
    });
    const auto result = run_fetch("http://job.test/", test_seam(server.port()));
    EXPECT_EQ(result ? "ok" : result.error(), c.result) << c.header;
  }
}

TEST(JobImportFetch, BodyCapOfTwoMebibytes) {
  // The page is padded with a comment to an exact size; the posting stays the same.
  auto padded = [](std::size_t size) {
    const std::string open = "<!doctype html><html><body><main><p>" + kPostingText + "</p></main><!--";
    const std::string close = "--></body></html>";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
  };
  const struct {
    const char* name;
    std::size_t size;
    bool chunked;
    std::optional<std::size_t> declared;
    std::string result;
  } cases[] = {
      {"exactly 2 MiB with a length", kMaxJobPageBytes, false, std::nullopt, "ok"},
      {"one byte more with a length", kMaxJobPageBytes + 1, false, std::nullopt, kJobTooLarge},
      {"exactly 2 MiB streamed", kMaxJobPageBytes, true, std::nullopt, "ok"},
      {"one byte more streamed", kMaxJobPageBytes + 1, true, std::nullopt, kJobTooLarge},
      {"declared one byte more, short body", 1000, false, kMaxJobPageBytes + 1, kJobTooLarge},
      {"declared huge", 1000, false, std::size_t{1} << 40, kJobTooLarge},
  };
  for (const auto& c : cases) {
    const std::string page = padded(c.size);
    RawServer server([&](const std::string&) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
      if (c.chunked) {
        std::vector<Piece> pieces = {{0ms, head + "Transfer-Encoding: chunked\r\n\r\n"}};
        for (std::size_t at = 0; at < page.size(); at += 65536) {
          const std::string part = page.substr(at, 65536);
          std::ostringstream size;
          size << std::hex << part.size();
          pieces.push_back({0ms, size.str() + "\r\n" + part + "\r\n"});
        }
        pieces.push_back({0ms, "0\r\n\r\n"});
        return pieces;
      }
      head += "Content-Length: " + std::to_string(c.declared.value_or(page.size())) + "\r\n\r\n";
      return std::vector<Piece>{{0ms, head + page}};
    });
    const auto result = run_fetch("http://job.test/", test_seam(server.port()));
    EXPECT_EQ(result ? "ok" : result.error(), c.result) << c.name;
    if (result) {
      EXPECT_EQ(result->description, kPostingText);
    }
  }
}

TEST(JobImportFetch, SendsOnlyItsOwnHeadersAndIgnoresProxies) {
  RawServer server([](const std::string&) { return html_page(); });
  // A proxy that refuses every connection: going through it would fail.
  test_support::RefusingPort dead_proxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_proxy.port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  const auto result = run_fetch("http://job.test/path?q=1#frag", test_seam(server.port()));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(server.heads()[0], "GET /path?q=1 HTTP/1.1\r\nHost: job.test:" + std::to_string(server.port()) +
                                   "\r\nUser-Agent: Kestro/" + std::string(names::kVersion) + " JobImport\r\n"
                                   "Accept: text/html,application/xhtml+xml\r\n\r\n");
}

TEST(JobImportFetch, DecodesThePageBeforeExtracting) {
  // "Вакансия" in windows-1251, named by the content type.
  const std::string cyrillic = "\xC2\xE0\xEA\xE0\xED\xF1\xE8\xFF";
  const std::string page = "<html><body><main><p>" + cyrillic + " " + std::string(170, 'c') + "</p></main></body></html>";
  RawServer server([&](const std::string&) {
    return std::vector<Piece>{{0ms, reply("200 OK", {"Content-Type: text/html; charset=windows-1251"}, page)}};
  });
  const auto result = run_fetch("http://job.test/", test_seam(server.port()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->description, "\u0412\u0430\u043a\u0430\u043d\u0441\u0438\u044f " + std::string(170, 'c'));
}

// The limits scaled down (production: 10 s per request, 15 s in all), in the same proportions.
constexpr auto kTestRequestLimit = 1000ms;
constexpr auto kTestImportLimit = 2500ms;

TEST(JobImportFetch, ProductionLimits) {
  const FetchSeam seam;
  EXPECT_EQ(seam.request_limit, 10s);
  EXPECT_EQ(seam.import_limit, 15s);
}

TEST(JobImportFetch, RequestLimitCoversTheBody) {
  // The body drips in over 1.2 s; the request gives up at 1 s.
  RawServer server([](const std::string&) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n";
    std::vector<Piece> pieces = {{0ms, head}};
    const std::size_t step = kPage.size() / 12 + 1;
    for (std::size_t at = 0; at < kPage.size(); at += step) pieces.push_back({100ms, kPage.substr(at, step)});
    return pieces;
  });
  FetchSeam seam = test_seam(server.port());
  seam.request_limit = kTestRequestLimit;
  const auto started = SteadyClock::now();
  EXPECT_EQ(outcome(run_fetch("http://job.test/", seam)), kJobFetchFailed);
  // Not before the limit (had it not come, the page would have been complete at 1.2 s).
  EXPECT_GE(SteadyClock::now() - started, kTestRequestLimit);
}

TEST(JobImportFetch, WholeImportLimitCoversEveryRound) {
  // Three redirects of 1 s each: every request is within its own limit (10 s here), all together
  // are not.
  RawServer server([](const std::string& target) {
    const int n = target.back() - '0';
    auto pieces = redirect("302 Found", "/" + std::to_string(n + 1));
    pieces[0].delay = 1000ms;
    return n >= 3 ? html_page() : pieces;
  });
  FetchSeam seam = test_seam(server.port());
  seam.import_limit = kTestImportLimit;
  const auto started = SteadyClock::now();
  EXPECT_EQ(outcome(run_fetch("http://job.test/0", seam, /*with_deadline=*/true)), kJobFetchFailed);
  EXPECT_GE(SteadyClock::now() - started, kTestImportLimit);
  EXPECT_EQ(server.heads().size(), 3u);
}

TEST(JobImportFetch, ExtractionStillRunningAtTheDeadlineIsToldToStop) {
  RawServer server([](const std::string&) { return html_page(); });
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  FetchSeam seam = test_seam(server.port());
  seam.import_limit = kTestImportLimit;
  seam.extract = [stopped](std::string_view, const JobLabels&, const std::atomic<bool>* cancelled) {
    // Stands for an extraction that would take too long: it ends only when told to stop.
    const auto give_up = SteadyClock::now() + 60s;
    while (!cancelled->load() && SteadyClock::now() < give_up) std::this_thread::sleep_for(10ms);
    stopped->store(cancelled->load());
    return Result<std::string>(std::string("late"));
  };
  const auto started = SteadyClock::now();
  EXPECT_EQ(outcome(run_fetch("http://job.test/", seam, /*with_deadline=*/true)), kJobFetchFailed);
  EXPECT_GE(SteadyClock::now() - started, kTestImportLimit);
  // The runtime is gone, its blocking jobs finished: the extraction saw the stop.
  EXPECT_TRUE(stopped->load());
}

TEST(JobImportFetch, ProductionGuardRefusesLocalAddressesWithoutConnecting) {
  std::atomic<int> connects{0};
  FetchSeam production;
  production.on_connect = [&](std::string_view) { ++connects; };
  for (const char* link : {"http://localhost/", "http://127.0.0.1/", "http://[::1]/", "http://2130706433/",
                           "http://0x7f.1/", "http://10.0.0.1/", "https://192.168.1.1/", "http://[fc00::1]/",
                           "http://[::ffff:127.0.0.1]/", "http://[64:ff9b::a00:1]/"}) {
    EXPECT_EQ(outcome(run_fetch(link, production)), kJobInvalidUrl) << link;
  }
  // A name that resolves to loopback, or to one public and one private address.
  FetchSeam lying = production;
  lying.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<Address>> {
    if (host == "mixed.test") {
      return std::vector<Address>{asio::ip::make_address("93.184.216.34"), asio::ip::make_address("10.1.2.3")};
    }
    if (host == "nothing.test") return std::vector<Address>{};
    if (host == "broken.test") return Err(std::string("lookup failed"));
    return std::vector<Address>{asio::ip::make_address("127.0.0.1")};
  };
  EXPECT_EQ(outcome(run_fetch("http://loopback.test/", lying)), kJobInvalidUrl);
  EXPECT_EQ(outcome(run_fetch("http://mixed.test/", lying)), kJobInvalidUrl);
  EXPECT_EQ(outcome(run_fetch("http://nothing.test/", lying)), kJobInvalidUrl);
  EXPECT_EQ(outcome(run_fetch("http://broken.test/", lying)), kJobFetchFailed);
  EXPECT_EQ(connects.load(), 0);
}

TEST(JobImportFetch, ConnectionsGoOnlyToCheckedAddresses) {
  // The resolver answers 127.0.0.1, the server listens there; a gate that sees any other address
  // would refuse it. Here the seam counts what was opened.
  RawServer server([](const std::string&) { return html_page(); });
  std::atomic<int> connects{0};
  std::vector<std::string> seen;
  std::mutex seen_mu;
  FetchSeam seam = test_seam(server.port());
  seam.on_connect = [&](std::string_view address) {
    std::lock_guard lock(seen_mu);
    seen.emplace_back(address);
    ++connects;
  };
  ASSERT_TRUE(run_fetch("http://job.test/", seam));
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
}

TEST(JobImportFetch, LinkChecks) {
  RawServer server([](const std::string&) { return html_page(); });
  const std::string path = "http://job.test/";
  const std::string exact = path + std::string(4096 - path.size(), 'a');
  EXPECT_TRUE(run_fetch(exact, test_seam(server.port())));
  EXPECT_EQ(outcome(run_fetch(exact + "a", test_seam(server.port()))), kJobInvalidUrl);
  EXPECT_EQ(outcome(run_fetch(" " + exact, test_seam(server.port()))), kJobInvalidUrl);
  EXPECT_EQ(outcome(run_fetch("  \u3000http://job.test/x\n", test_seam(server.port()))), "ok http://job.test/x");
  EXPECT_EQ(outcome(run_fetch("not a url", test_seam(server.port()))), kJobInvalidUrl);
  EXPECT_EQ(outcome(run_fetch("/relative", test_seam(server.port()))), kJobInvalidUrl);
}

TEST(JobImportUrl, ValidateUrlRules) {
  const struct {
    const char* link;
    bool valid;
  } cases[] = {
      {"http://jobs.example/", true},
      {"https://jobs.example/", true},
      {"http://jobs.example:443/", true},
      {"https://jobs.example:80/", true},
      {"https://93.184.216.34/", true},
      {"ftp://jobs.example/", false},
      {"ws://jobs.example/", false},
      {"http://user@jobs.example/", false},
      {"http://user:pass@jobs.example/", false},
      {"http://:pass@jobs.example/", false},
      {"http://jobs.example:8443/", false},
      {"http://127.0.0.1/", false},
      {"http://[::1]/", false},
      {"http://2130706433/", false},
      {"http://10.0.0.1/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    const auto parsed = url::parse(c.link);
    ASSERT_TRUE(parsed) << c.link;
    EXPECT_EQ(job_import::validate_url(*parsed).ok(), c.valid) << c.link;
  }
}

TEST(JobImportUrl, ParserAgreesWithTheUrlStandard) {
  // Made with Node's URL: see testdata/make_job_import_urls.js.
  std::ifstream file(std::string(test_support::source_dir()) + "/tests/src/context/testdata/job_import_urls.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto cases = json::parse(text.str());
  ASSERT_TRUE(cases);
  ASSERT_GE(cases->size(), 20u);
  for (const auto& c : *cases) {
    const std::string input = c["input"];
    const auto parsed = url::parse(input);
    if (c["href"].is_null()) {
      EXPECT_FALSE(parsed) << input;
    } else {
      ASSERT_TRUE(parsed) << input;
      EXPECT_EQ(parsed->href(), c["href"].get<std::string>()) << input;
    }
  }
}

TEST(JobImportUrl, PublicAddresses) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
      {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
      {"100.127.255.255", false}, {"100.128.0.0", true},      {"126.255.255.255", true},
      {"127.0.0.0", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
      {"169.253.255.255", true},  {"169.254.0.0", false},     {"169.254.255.255", false},
      {"169.255.0.0", true},      {"172.15.255.255", true},   {"172.16.0.0", false},
      {"172.31.255.255", false},  {"172.32.0.0", true},       {"191.255.255.255", true},
      {"192.0.0.0", false},       {"192.0.0.255", false},     {"192.0.1.0", true},
      {"192.0.2.0", false},       {"192.0.2.255", false},     {"192.0.3.0", true},
      {"192.167.255.255", true},  {"192.168.0.0", false},     {"192.168.255.255", false},
      {"192.169.0.0", true},      {"198.17.255.255", true},   {"198.18.0.0", false},
      {"198.19.255.255", false},  {"198.20.0.0", true},       {"198.51.99.255", true},
      {"198.51.100.0", false},    {"198.51.100.255", false},  {"198.51.101.0", true},
      {"203.0.112.255", true},    {"203.0.113.0", false},     {"203.0.113.255", false},
      {"203.0.114.0", true},      {"223.255.255.255", true},  {"224.0.0.0", false},
      {"255.255.255.255", false},
      // IPv6
      {"::", false},              {"::1", false},             {"::ffff:8.8.8.8", false},
      {"1fff:ffff::", false},     {"2000::", true},           {"3fff:1000::", true},
      {"3fff::", false},          {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},        {"4000::", false},          {"2001::", false},          {"2001:1ff:ffff::", false},
      {"2001:200::", true},       {"2001:db7:ffff::", true},  {"2001:db8::", false},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},      {"2001:db9::", true},
      {"2002::", false},          {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2003::", true},           {"2606:4700::1111", true},  {"fc00::", false},
      {"fdff:ffff::", false},     {"fe80::1", false},         {"ff02::1", false},
      // NAT64: judged by the embedded IPv4 address
      {"64:ff9b::808:808", true}, {"64:ff9b::a00:1", false},  {"64:ff9b::7f00:1", false},
      {"64:ff9b:1::808:808", false}, {"64:ff9b::", false},     {"64:ff9b::ffff:ffff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_import::public_ip(asio::ip::make_address(c.address)), c.is_public) << c.address;
  }
}

TEST(JobImportDecoding, CharsetLabel) {
  const struct {
    const char* text;
    std::optional<std::string> label;
  } cases[] = {
      {"text/html; charset=utf-8", "utf-8"},
      {"text/html; Charset = 'Windows-1251'", "Windows-1251"},
      {"text/html;CHARSET=\"\"'koi8-r\"", "koi8-r"},
      {"text/html; charset=utf-8; x=y", "utf-8"},
      {"text/html; charset=a/b", "a"},
      {"text/html", std::nullopt},
      {"text/html; charset=", std::nullopt},
      {"text/html; charset=\"\"", std::nullopt},
      {"text/html; charset utf-8", std::nullopt},
      {"<meta charset=\"windows-1251\"", "windows-1251"},
      {"<meta http-equiv=content-type content=\"text/html; charset=koi8-r\"", "koi8-r"},
      {"x-charset: no; charset=utf-8", std::nullopt},  // only the first occurrence counts
  };
  for (const auto& c : cases) EXPECT_EQ(job_import::charset_label(c.text), c.label) << c.text;
}

TEST(JobImportDecoding, ChoosesTheEncoding) {
  const std::string cyrillic = "\xC2\xE0\xEA";  // "Вак" in windows-1251
  const std::string decoded = "\u0412\u0430\u043a";
  const std::string meta = "<meta charset=\"windows-1251\">";
  const struct {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  } cases[] = {
      {"header charset", cyrillic, "text/html; charset=windows-1251", decoded},
      {"meta charset", meta + cyrillic, "text/html", meta + decoded},
      {"meta after 1024 bytes", std::string(1020, ' ') + meta + cyrillic, "text/html",
       std::string(1020, ' ') + meta + "\uFFFD\uFFFD\uFFFD"},
      {"meta within 1024 bytes", std::string(990, ' ') + meta + cyrillic, "text/html",
       std::string(990, ' ') + meta + decoded},
      {"meta names UTF-16: UTF-8", "<meta charset=utf-16>\xC3\xA9", "text/html", "<meta charset=utf-16>\u00e9"},
      {"meta x-user-defined: windows-1252", "<meta charset=x-user-defined>\x80", "text/html",
       "<meta charset=x-user-defined>\u20ac"},
      {"unknown header label falls to meta", meta + cyrillic, "text/html; charset=nonsense", meta + decoded},
      {"replacement encoding: UTF-8", "\xC3\xA9", "text/html; charset=iso-2022-kr", "\u00e9"},
      {"BOM wins over the header", "\xEF\xBB\xBF\xC3\xA9", "text/html; charset=windows-1252", "\u00e9"},
      {"UTF-16LE BOM", std::string("\xFF\xFE\x41\x00", 4), "text/html", "A"},
      {"UTF-16BE BOM", std::string("\xFE\xFF\x00\x41", 4), "text/html", "A"},
      {"malformed UTF-8", "a\xFF" "b", "", "a\uFFFDb"},
      {"one byte", "\xFF", "", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_import::decode_html(c.body, c.content_type), c.text) << c.name;
}

}  // namespace
}  // namespace kestro::context
