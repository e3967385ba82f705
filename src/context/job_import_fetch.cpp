/*
 * Downloads a job posting page and hands its decoded text to the extraction, refusing addresses
 * that are not allowed. import_job puts a deadline around fetch, which loops once per request: it
 * checks the URL, resolves the host, checks the addresses, then sends through a client tied to
 * them. A redirect replaces the current URL and repeats all of these steps, so no hop inherits an
 * earlier approval. The final page is size-limited, decoded by decode_html and extracted on a
 * blocking worker. The worker shares only a stop flag with the coroutine, so it can outlive it.
 * FetchSeam supplies the resolver, address rule, limits and extraction.
 */
#include "src/context/job_import_fetch.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <utility>

#include "base/async/task.h"
#include "base/async/time.h"
#include "base/http/client.h"
#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/job_context.h"
#include "src/names/version.h"

namespace kestro::context::job_import {

namespace {

std::string user_agent() { return "Kestro/" + std::string(names::kVersion) + " JobImport"; }

bool public_ipv4(std::uint32_t a) {
  struct Block {
    std::uint32_t base;
    int prefix;
  };
  static constexpr Block kBlocks[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 3},   // multicast, reserved, broadcast
  };
  for (const Block& block : kBlocks) {
    // Prefixes must stay between 1 and 32: a prefix of 0 would shift a 32-bit value by 32, which
    // is undefined.
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((a & mask) == block.base) return false;
  }
  return true;
}

// Admits tabs and printable ASCII only. An empty value passes, so callers must handle it
// themselves.
bool header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

using text::ascii_lower;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// URLs write IPv6 hosts in brackets, while make_address and the resolver take them bare: "[::1]"
// becomes "::1".
std::string strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

// An empty result means the host is a name that still has to be resolved. The error_code overload
// reports this without throwing.
std::optional<Address> ip_address(const std::string& host) {
  asio::error_code error;
  const Address address = asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  return address;
}

// The URL the request goes to: without its fragment, and on the seam's port when it has one.
std::string request_url(const url::Url& current, std::optional<std::uint16_t> port_override) {
  if (!port_override) {
    // Works on a copy because `current` is still needed as the base for a relative redirect. A
    // redirect target can bring a new fragment, so clearing the link's once is not enough.
    url::Url copy = current;
    copy.clear_fragment();
    return copy.href();
  }
  std::string out = current.scheme() + "://" + current.hostname() + ":" + std::to_string(*port_override) +
                    current.path();
  if (current.has_query()) out += "?" + current.query();
  return out;
}

bool is_extraction_code(const std::string& error) {
  return error == kJobMultipleListings || error == kJobUnsupportedPage || error == kJobTooLarge;
}

// Tells an abandoned extraction to stop when the import ends, however it ends.
struct StopOnExit {
  // Shared ownership keeps the flag alive for a worker that is still reading it after the
  // coroutine's frame is gone.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~StopOnExit() { flag->store(true); }
};

}  // namespace

Result<std::vector<Address>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address again for datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) return Err(std::string(gai_strerror(status)));
  std::vector<Address> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Address address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      // sockaddr fields and asio's bytes_type both hold network byte order, so the bytes are
      // copied without swapping.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

bool public_ip(const Address& address) {
  if (address.is_v4()) return public_ipv4(address.to_v4().to_uint());
  const auto b = address.to_v6().to_bytes();
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](unsigned char x) { return x == 0; });
  if (nat64) {
    return public_ipv4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                       (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]});
  }
  const unsigned first = (unsigned{b[0]} << 8) | b[1];
  const unsigned second = (unsigned{b[2]} << 8) | b[3];
  if (first < 0x2000 || first > 0x3fff) return false;  // outside global unicast
  if (first == 0x2002) return false;                   // 6to4
  if (first == 0x2001 && second == 0x0db8) return false;  // documentation
  if (first == 0x2001 && second <= 0x01ff) return false;  // IETF protocol assignments
  if (first == 0x3fff && second <= 0x0fff) return false;  // documentation
  return true;
}

// A host name passes here unresolved; fetch judges its addresses afterwards. Only a literal IP
// address can be decided from the URL alone.
Status validate_url(const url::Url& url, const std::function<bool(const Address&)>& allowed) {
  if (url.scheme() != "http" && url.scheme() != "https") return Err(kJobInvalidUrl);
  if (!url.username().empty() || !url.password().empty()) return Err(kJobInvalidUrl);
  if (url.port() && *url.port() != 80 && *url.port() != 443) return Err(kJobInvalidUrl);
  if (!url.has_host() || url.hostname().empty()) return Err(kJobInvalidUrl);
  if (const auto address = ip_address(strip_brackets(url.hostname()))) {
    if (!allowed(*address)) return Err(kJobInvalidUrl);
  }
  return {};
}

// Matches without regard to case and skips spaces and quotes around the value: `text/html; Charset
// = "utf-8"` gives `utf-8`. Only the first occurrence counts; if no '=' or no value follows it,
// the result is empty.
std::optional<std::string> charset_label(std::string_view text) {
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < 7 && ascii_lower(text[i + j]) == "charset"[j]) ++j;
    if (j == 7) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + 7;
  while (pos < text.size() && ascii_space(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '=') return std::nullopt;
  ++pos;
  while (pos < text.size() && ascii_space(text[pos])) ++pos;
  while (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) ++pos;
  const std::size_t start = pos;
  // Besides quotes and spaces, '/' and '>' end the value, so an unquoted `charset=utf-8/>` still
  // gives `utf-8`.
  while (pos < text.size() && std::string_view("\t\n\f\r \"',/;>").find(text[pos]) == std::string_view::npos) {
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return std::string(text.substr(start, pos - start));
}

std::string decode_html(std::string_view body, std::string_view content_type) {
  std::optional<text::Encoding> encoding;
  // A label that for_label does not know leaves `encoding` empty, so the meta tags are still
  // consulted.
  if (const auto label = charset_label(content_type)) encoding = text::Encoding::for_label(*label);
  if (!encoding) {
    // Lowercasing the head lets the plain search for "<meta" find tags in any case.
    const std::string head =
        text::ascii_lower(text::to_utf8_lossy(body.substr(0, std::min(body.size(), kCharsetSniffBytes))));
    for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 1)) {
      const std::size_t end = head.find('>', at);
      // The search is confined to one tag, so a charset elsewhere in the page is not taken. A tag
      // cut off by the sniff limit is searched to the end of the head.
      const auto label = charset_label(std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (!label) continue;
      auto found = text::Encoding::for_label(*label);
      if (!found) continue;
      if (found->name() == "x-user-defined") found = text::Encoding::for_label("windows-1252");
      // A meta tag found by reading the bytes as ASCII shows that the page is not really UTF-16,
      // so such a label is read as UTF-8.
      if (*found == text::Encoding::utf16le() || *found == text::Encoding::utf16be()) {
        found = text::Encoding::utf8();
      }
      encoding = found;
      break;
    }
  }
  // The "replacement" encoding decodes to an error character instead of the page's text, hence
  // UTF-8.
  if (!encoding || encoding->name() == "replacement") encoding = text::Encoding::utf8();
  // Checked last so that it wins over both labels; the mark is cut off to keep it out of the
  // decoded text.
  if (const auto mark = text::sniff_bom(body)) {
    encoding = mark->encoding;
    body.remove_prefix(mark->length);
  }
  return text::decode(body, *encoding);
}

// The parameters are taken by value because the coroutine's frame must own them across
// suspensions.
asio::awaitable<Result<ImportedJob>> fetch(std::string link, JobLabels labels, FetchSeam seam) {
  if (link.size() > kMaxJobLinkLength) co_return Err(kJobInvalidUrl);
  auto parsed = url::parse(text::trim(link));
  if (!parsed) co_return Err(kJobInvalidUrl);
  url::Url current = std::move(parsed).value();
  current.clear_fragment();

  std::string body;
  std::string content_type;
  for (std::size_t round = 0;; ++round) {
    // Rounds 0 to 5 may each send a request: the link and up to five redirects. A sixth redirect
    // fails here before anything more is sent.
    if (round == kMaxJobRequests) co_return Err(kJobFetchFailed);
    if (!validate_url(current, seam.address_allowed)) co_return Err(kJobInvalidUrl);
    const std::string host = strip_brackets(current.hostname());
    const std::optional<std::uint16_t> port = current.port_or_known_default();
    if (host.empty() || !port) co_return Err(kJobInvalidUrl);

    // Every address the host has, each one allowed.
    std::vector<Address> addresses;
    const std::optional<Address> literal = ip_address(host);
    if (literal) {
      addresses.push_back(*literal);
    } else {
      // The lookup carries its own copies because it runs on another thread.
      auto lookup = [resolve = seam.resolve, host, port = *port] { return resolve(host, port); };
      auto resolved = co_await async::run_blocking(lookup);
      if (!resolved) co_return Err(kJobFetchFailed);
      addresses = std::move(resolved).value();
    }
    if (addresses.empty()) co_return Err(kJobInvalidUrl);
    // One refused address fails the whole import; it is not filtered out, so a host that mixes
    // public and private addresses is rejected.
    for (const Address& address : addresses) {
      if (!seam.address_allowed(address)) co_return Err(kJobInvalidUrl);
    }

    // A client of this round's own, pinned to the checked addresses and refusing any other.
    const std::uint16_t connect_port = seam.port_override.value_or(*port);
    std::vector<std::string> checked;
    // The gate compares addresses as text, so this list must use the same spelling as the client
    // reports.
    for (const Address& address : addresses) checked.push_back(address.to_string());
    http::global_init();
    http::ClientOptions options;
    options.connect_timeout = seam.request_limit;
    options.timeout = seam.request_limit;
    // A literal address needs no name pinned, but the socket gate below still applies to it.
    if (!literal) options.resolve = {http::ResolvePin{host, connect_port, checked}};
    options.socket_gate = std::make_shared<const std::function<bool(std::string_view)>>(
        [checked, on_connect = seam.on_connect](std::string_view address) {
          if (on_connect) on_connect(address);
          return std::find(checked.begin(), checked.end(), address) != checked.end();
        });
    auto client = http::Client::create(std::move(options));
    if (!client) co_return Err(kJobFetchFailed);

    http::Request request;
    request.method = "GET";
    request.url = request_url(current, seam.port_override);
    request.headers = {{"User-Agent", user_agent()}, {"Accept", kJobImportAccept}};
    request.timeout = seam.request_limit;
    request.schemes = http::Schemes::kHttpAndHttps;
    request.proxy = http::Proxy::kOff;
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return Err(kJobFetchFailed);
    http::Response response = std::move(sent).value();

    const int status = response.status();
    if (status >= 300 && status <= 399) {
      const auto location = response.header("location");
      if (!location || !header_text(*location)) co_return Err(kJobFetchFailed);
      // The current URL is the base, so a relative location such as "/jobs/7" stays on the same
      // host. The result is validated at the top of the next round.
      auto next = url::parse(*location, &current);
      if (!next) co_return Err(kJobInvalidUrl);
      current = std::move(next).value();
      continue;
    }
    if (status < 200 || status > 299) co_return Err(kJobFetchFailed);

    const auto type = response.header("content-type");
    // A missing or unprintable type becomes empty and fails the check below.
    content_type = type && header_text(*type) ? std::string(*type) : std::string();
    if (!content_type.starts_with("text/html") && !content_type.starts_with("application/xhtml+xml")) {
      co_return Err(kJobUnsupportedPage);
    }
    if (const auto length = response.header("content-length")) {
      const std::string_view digits = text::trim(*length);
      std::uint64_t declared = 0;
      bool too_large = false;
      for (const char c : digits) {
        // A length that is not a plain number is ignored; the limit on received bytes still holds.
        if (c < '0' || c > '9') {
          too_large = false;
          declared = 0;
          break;
        }
        declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping at the first excess also prevents overflow, since `declared` is at most
        // 2,097,152 before the next multiplication by ten. A length of 2097152 passes and 2097153
        // does not.
        if (declared > kMaxJobPageBytes) {
          too_large = true;
          break;
        }
      }
      if (too_large) co_return Err(kJobTooLarge);
    }
    // Covers pages that declare no length or a wrong one.
    response.limit_body(kMaxJobPageBytes);
    while (true) {
      auto chunk = co_await response.next_chunk();
      if (!chunk) {
        co_return Err(chunk.error().kind == http::ErrorKind::kBodyTooLarge ? kJobTooLarge
                                                                            : kJobFetchFailed);
      }
      // A chunk without a value marks the end of the body; failures were handled above.
      if (!*chunk) break;
      body += **chunk;
    }
    break;
  }

  // Declared before the wait, so its destructor sets the flag even when the deadline ends the
  // coroutine there.
  StopOnExit stop;
  auto extract = [page = decode_html(body, content_type), labels = std::move(labels), flag = stop.flag,
                  run = seam.extract] { return run(page, labels, flag.get()); };
  // The page is already decoded into the lambda's own string, so the raw bytes can be released
  // before the extraction runs.
  body.clear();
  body.shrink_to_fit();
  auto extracted = co_await async::run_blocking(extract);
  if (!extracted) {
    // Only the three known codes reach the caller unchanged; any other extraction error is
    // reported as an unsupported page.
    if (is_extraction_code(extracted.error())) co_return Err(std::move(extracted).error());
    co_return Err(kJobUnsupportedPage);
  }
  // The URL returned is the last one after redirects, without any override port.
  co_return ImportedJob{std::move(extracted).value(), current.href()};
}

asio::awaitable<Result<ImportedJob>> import_job(std::string link, JobLabels labels, FetchSeam seam) {
  // Read before `seam` is moved into fetch. The overall deadline matters because six requests of
  // 10 s each could otherwise take a minute.
  const auto limit = seam.import_limit;
  auto work = fetch(std::move(link), std::move(labels), std::move(seam));
  auto result = co_await async::timeout(limit, std::move(work));
  // Only the timeout is translated; fetch's own errors pass through as they are.
  if (!result && result.error() == async::errors::kTimedOut) co_return Err(kJobFetchFailed);
  co_return result;
}

}  // namespace kestro::context::job_import
