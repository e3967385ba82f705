// The self-update facility against a loopback HTTPS release server: reading the release document,
// telling send failures from reply failures, streaming the archive into a private file and
// verifying it there, the download's size and time limits, tearing a cancelled download down, and
// restarting into the installed executable.
#include "framework/addons/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "framework/app.h"
#include "tests/base/async/async_test_support.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/support/loopback_server.h"
#include "tests/support/minisign_signer.h"

namespace kestro::framework::updater {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackServer;
using test_support::RefusingPort;
using test_support::MinisignSigner;
using test_support::Part;
using test_support::RecordedRequest;

// The bound of every wait on real work here (a check, a download, a connection closing): a hang
// guard, since each wait ends as soon as its work did.
constexpr auto kLimit = std::chrono::seconds{60};

std::string release_document(std::string_view version, std::string_view url, std::string_view signature,
                             std::string_view platform = kPlatformKey) {
  return R"({"version":")" + std::string(version) + R"(","notes":"Fixes","platforms":{")" + std::string(platform) +
         R"(":{"url":")" + std::string(url) + R"(","signature":")" + std::string(signature) + R"("}}})";
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The most that the sockets of one loopback connection can hold between the server's writes and
// the client's reads: the largest receive and send buffers TCP grows to.
std::uint64_t socket_buffers() {
  std::uint64_t total = 0;
  for (const char* file : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(file);
    std::uint64_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    total += most > 0 ? most : std::uint64_t{8} << 20;
  }
  return total;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-updater-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    archive_file = directory / "pending-update.tmp";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  Options options(std::string endpoint) const {
    Options o;
    o.endpoint = std::move(endpoint);
    o.public_key = signer.public_key_base64();
    o.headers = {{"Cache-Control", "no-cache"}};
    o.client.trusted_ca_pem = test_support::test_pki().ca_pem;
    o.current_version = "1.2.0";
    return o;
  }

  Updater updater() const {
    auto made = Updater::create(options(server.url("/latest.json")));
    if (!made.ok()) ADD_FAILURE() << made.error();
    return std::move(made).value();
  }

  UpdateResult<std::optional<Release>> check(const Updater& u) { return async::block_on(rt, u.check(), kLimit); }

  async::Runtime rt;
  MinisignSigner signer;
  LoopbackServer server;
  // Where downloads write the archive.
  std::filesystem::path directory;
  std::filesystem::path archive_file;
};

TEST_F(UpdaterTest, CheckReadsTheReleaseDocument) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> version;  // the release found
    std::string error;                   // or the failure's text (causes left out)
  };
  const std::string archive_url = server.url("/kestro-1.3.0.tar.gz");
  const std::vector<Case> cases = {
      {"newer", 200, release_document("1.3.0", archive_url, "c2ln"), "1.3.0", ""},
      {"same", 200, release_document("1.2.0", archive_url, "c2ln"), std::nullopt, ""},
      {"older", 200, release_document("1.1.9", archive_url, "c2ln"), std::nullopt, ""},
      {"pre-release of the running version", 200, release_document("1.2.0-beta.1", archive_url, "c2ln"),
       std::nullopt, ""},
      {"no entry for this platform", 200, release_document("1.3.0", archive_url, "c2ln", "darwin-aarch64"),
       std::nullopt, std::string(kNoPlatform) + "linux-x86_64"},
      {"not JSON", 200, "<html>", std::nullopt, std::string(kInvalidReleaseDocument)},
      {"version missing", 200, R"({"platforms":{}})", std::nullopt, std::string(kInvalidReleaseDocument)},
      {"version not semantic", 200, release_document("v1.3", archive_url, "c2ln"), std::nullopt,
       std::string(kInvalidReleaseVersion)},
      {"error status", 503, "busy", std::nullopt, std::string(kCheckStatus) + "503"},
  };
  const Updater u = updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/latest.json", test_support::Reply::json(c.status, c.body));
    auto found = check(u);
    if (!c.error.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message, c.error);
      EXPECT_FALSE(found.error().sending) << "a reply came";
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_EQ(found->has_value(), c.version.has_value());
    if (!c.version) continue;
    const Release& release = **found;
    EXPECT_EQ(release.version, *c.version);
    EXPECT_EQ(release.notes, "Fixes");
    EXPECT_EQ(release.pub_date, std::nullopt);
    EXPECT_EQ(release.download_url, archive_url);
    EXPECT_EQ(release.signature, "c2ln");
    EXPECT_EQ(release.current_version, "1.2.0");
  }
  // Every check asked for a fresh document.
  for (const RecordedRequest& request : server.requests()) {
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  }
}

TEST_F(UpdaterTest, ACheckThatCannotSendIsASendingFailure) {
  RefusingPort refusing;
  const int closed_port = refusing.port();
  auto refused = Updater::create(options("https://127.0.0.1:" + std::to_string(closed_port) + "/latest.json"));
  ASSERT_TRUE(refused.ok());
  auto found = check(*refused);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().sending);
  EXPECT_EQ(found.error().message, kCheckSendFailed);
  ASSERT_EQ(found.error().causes.size(), 1u);
  EXPECT_FALSE(found.error().causes[0].empty());

  // A reply that never comes within the client's time-out is a send failure too.
  test_support::Reply late = test_support::Reply::json(200, "{}");
  late.head_delay = 600s;  // cut short when the server stops
  server.on("GET", "/latest.json", late);
  Options slow = options(server.url("/latest.json"));
  slow.client.timeout = 100ms;
  auto timed = Updater::create(std::move(slow));
  ASSERT_TRUE(timed.ok());
  auto timed_out = check(*timed);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().sending);
}

TEST_F(UpdaterTest, CreateRefusesWhatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"not a URL", [](Options& o) { o.endpoint = "latest.json"; }, std::string(kInvalidEndpoint)},
      {"plain http", [](Options& o) { o.endpoint = "http://127.0.0.1:1/latest.json"; },
       std::string(kEndpointNotHttps)},
      {"header value with a line break", [](Options& o) { o.headers = {{"Cache-Control", "no-cache\r\nX: y"}}; },
       std::string(kInvalidHeader)},
      {"running version", [](Options& o) { o.current_version = "1.2"; }, std::string(kInvalidRunningVersion)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options(server.url("/latest.json"));
    c.change(o);
    auto made = Updater::create(std::move(o));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().rfind(c.error_prefix, 0), 0u) << made.error();
  }
}

TEST_F(UpdaterTest, DownloadStreamsChunksIntoAPrivateFileAndVerifiesIt) {
  const std::string archive(3000, 'a');
  struct Case {
    const char* name;
    bool chunked;
    bool prehashed;
    std::optional<std::uint64_t> content_length;
  };
  const std::vector<Case> cases = {
      {"declared length, prehashed signature", false, true, 3000},
      {"chunked, legacy signature", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Reply reply;
    reply.parts = {Part{0ms, archive.substr(0, 1000)}, Part{0ms, archive.substr(1000, 1000)},
                   Part{0ms, archive.substr(2000)}};
    reply.chunked = c.chunked;
    server.on("GET", "/update.tar.gz", reply);
    Release release;
    release.version = "1.3.0";
    release.download_url = server.url("/update.tar.gz");
    release.signature = signer.sign_base64(archive, c.prehashed);

    // A file left at that name, readable by everyone, goes; the download's own file is private.
    {
      std::ofstream(archive_file) << "left over from an earlier download that was cut short";
    }
    std::filesystem::permissions(archive_file, std::filesystem::perms(0644));

    std::size_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    const Updater u = updater();
    auto length = async::block_on(
        rt,
        u.download(
            release, archive_file,
            [&](std::size_t length, std::optional<std::uint64_t> total) {
              EXPECT_EQ(finished, 0);
              received += length;
              totals.push_back(total);
            },
            [&] { ++finished; }),
        kLimit);
    ASSERT_TRUE(length.ok()) << length.error().message;
    EXPECT_EQ(*length, archive.size());
    EXPECT_EQ(file_text(archive_file), archive);
    struct stat info {};
    ASSERT_EQ(::lstat(archive_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(received, archive.size());
    EXPECT_FALSE(totals.empty());
    for (const auto& total : totals) EXPECT_EQ(total, c.content_length);
    EXPECT_EQ(finished, 1);
  }
}

TEST_F(UpdaterTest, DownloadRefusesWhatTheKeyDidNotSign) {
  const std::string archive = "the real archive";
  MinisignSigner stranger;
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"changed bytes", "the real archivE", signer.sign_base64(archive)},
      {"another key", archive, stranger.sign_base64(archive)},
      {"signature not base64", archive, "not base64!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/update.tar.gz", test_support::Reply::text(200, c.body, "application/octet-stream"));
    Release release;
    release.download_url = server.url("/update.tar.gz");
    release.signature = c.signature;
    const Updater u = updater();
    auto length = async::block_on(rt, u.download(release, archive_file, nullptr, nullptr), kLimit);
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(length.error().message, kSignatureInvalid);
    EXPECT_FALSE(length.error().sending);
    EXPECT_FALSE(std::filesystem::exists(archive_file)) << "the refused archive stayed behind";
  }

  server.on("GET", "/update.tar.gz", test_support::Reply::text(404, "gone"));
  Release missing;
  missing.download_url = server.url("/update.tar.gz");
  const Updater u = updater();
  auto length = async::block_on(rt, u.download(missing, archive_file, nullptr, nullptr), kLimit);
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error().message, std::string(kDownloadStatus) + "404");
  EXPECT_FALSE(std::filesystem::exists(archive_file));

  // A file that cannot be created is the download's own failure, before anything is sent.
  const std::size_t sent = server.requests().size();
  Release nowhere;
  nowhere.download_url = server.url("/update.tar.gz");
  auto unstored =
      async::block_on(rt, u.download(nowhere, directory / "missing" / "archive", nullptr, nullptr), kLimit);
  ASSERT_FALSE(unstored.ok());
  // The file error's own text, as for any other file the updater writes.
  EXPECT_EQ(unstored.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(unstored.error().causes.empty());
  EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(UpdaterTest, ADownloadStopsAtItsSizeLimit) {
  // A body without a declared length against a 1 MiB limit: the download stops reading at the
  // limit, so the server gets rid of no more than the limit, what the sockets buffer and a part in
  // flight, and the body offers 16 MiB more than that. The bodies are tens of megabytes (the socket
  // buffers' bound is large): each is copied once, when its request comes.
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kBigLimit = kMiB;
  const std::uint64_t most_sent = kBigLimit + socket_buffers() + 2 * kMiB;
  const std::string mebibyte(kMiB, 'm');
  test_support::Reply endless;
  endless.chunked = true;
  for (std::uint64_t offered = 0; offered < most_sent + 16 * kMiB; offered += kMiB) {
    endless.parts.push_back({0ms, mebibyte});
  }
  const std::string offered = std::to_string(endless.parts.size() * kMiB);
  // The same length announced: refused before any of the body is taken.
  test_support::Reply announced = endless;
  announced.chunked = false;
  // At the limit exactly, and one byte past it.
  const std::string small(3000, 's');
  test_support::Reply at_limit;
  at_limit.parts = {Part{0ms, small.substr(0, 1000)}, Part{0ms, small.substr(1000)}};
  at_limit.chunked = true;
  test_support::Reply past_limit = at_limit;
  past_limit.parts.push_back({0ms, "!"});

  struct Case {
    const char* name;
    const test_support::Reply* reply;
    std::uint64_t limit;
    bool ok;
    std::vector<std::string> causes;  // of the failure
    std::uint64_t most_received;      // by the chunk callback
  };
  const std::vector<Case> cases = {
      {"a body that grows past the limit", &endless, kBigLimit, false, {}, kBigLimit},
      {"a length announced past the limit", &announced, kBigLimit, false,
       {"the server announced " + offered + " bytes"}, 0},
      {"a body of the limit exactly", &at_limit, 3000, true, {}, 3000},
      {"a body one byte past the limit", &past_limit, 3000, false, {}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/update.tar.gz", [reply = c.reply](const test_support::RecordedRequest&) { return *reply; });
    Options o = options(server.url("/latest.json"));
    o.download_limits.max_bytes = c.limit;
    auto u = Updater::create(std::move(o));
    ASSERT_TRUE(u.ok());
    Release release;
    release.download_url = server.url("/update.tar.gz");
    release.signature = signer.sign_base64(small);
    std::uint64_t received = 0;
    const std::uint64_t sent_before = server.part_bytes_sent();
    const std::size_t closed_before = server.closed_connections();
    ChunkCallback count = [&](std::size_t n, std::optional<std::uint64_t>) { received += n; };
    auto length = async::block_on(rt, u->download(release, archive_file, count, nullptr), kLimit);
    EXPECT_LE(received, c.most_received);
    if (c.ok) {
      ASSERT_TRUE(length.ok()) << length.error().message;
      EXPECT_EQ(*length, c.limit);
      continue;
    }
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(length.error().message,
              "the update download is larger than the limit of " + std::to_string(c.limit) + " bytes");
    EXPECT_EQ(length.error().causes, c.causes);
    EXPECT_FALSE(std::filesystem::exists(archive_file));
    if (c.limit == kBigLimit) {
      // Counted once the download has let go and the connection is closed.
      ASSERT_TRUE(server.wait_for_closed_connections(closed_before + 1, kLimit));
      EXPECT_LE(server.part_bytes_sent() - sent_before, most_sent);
    }
  }
}

TEST_F(UpdaterTest, ADrippingDownloadEndsAtItsTimeLimit) {
  // A byte every 20 ms, for a minute of real time: the download never stalls and never ends by
  // itself while the test runs. The time limit runs on manual time.
  test_support::Reply dripping;
  dripping.chunked = true;
  for (int i = 0; i < 3000; ++i) dripping.parts.push_back({20ms, "d"});
  server.on("GET", "/update.tar.gz", dripping);
  Release release;
  release.download_url = server.url("/update.tar.gz");
  release.signature = signer.sign_base64("d");

  async::testing::ManualRuntime manual;
  std::atomic<int> chunks{0};
  const Updater u = updater();
  ChunkCallback count = [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; };
  auto future = async::testing::start(manual.rt, u.download(release, archive_file, count, nullptr));
  ASSERT_TRUE(manual.timers->wait_for_pending(1));
  // Ten steps up to the limit, each after more of the body has come.
  const auto step = kDownloadTimeLimit / 10;
  for (int i = 0; i < 10; ++i) {
    const int seen = chunks.load();
    async::testing::wait_until([&] { return chunks.load() > seen; });
    ASSERT_FALSE(async::testing::is_ready(future)) << "ended after " << i << " steps";
    manual.timers->advance(step);
  }
  ASSERT_EQ(future.wait_for(async::testing::kHang), std::future_status::ready)
      << "the download outlived its time limit";
  auto length = future.get();
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error().message, "the update download did not finish within 3600 seconds");
  EXPECT_FALSE(length.error().sending);
  EXPECT_FALSE(std::filesystem::exists(archive_file));
  EXPECT_TRUE(server.wait_for_closed_connections(1, kLimit)) << "the transfer was not torn down";
}

// Downloads until the first piece has arrived, then lets the download lose a race.
asio::awaitable<bool> first_piece_then_cancel(Updater updater, Release release, std::filesystem::path file,
                                              ChunkCallback on_chunk, async::Notify* first_piece) {
  auto download = updater.download(std::move(release), std::move(file), std::move(on_chunk), nullptr);
  auto arrived = first_piece->notified();
  auto raced = async::race(std::move(download), std::move(arrived));
  auto winner = co_await std::move(raced);
  co_return winner.index() == 1;
}

TEST_F(UpdaterTest, TheChunkCallbackSeesProgressAndCancellingTearsTheTransferDown) {
  // A body that keeps trickling in, so that the server notices when the client has gone.
  test_support::Reply ticking;
  ticking.parts.push_back({0ms, "first piece"});
  for (int i = 0; i < 100; ++i) ticking.parts.push_back({50ms, "tick"});
  ticking.chunked = true;
  server.on("GET", "/update.tar.gz", ticking);
  Release release;
  release.download_url = server.url("/update.tar.gz");

  async::Notify first_piece;
  Options o = options(server.url("/latest.json"));
  auto u = Updater::create(std::move(o));
  ASSERT_TRUE(u.ok());
  std::atomic<int> chunks{0};
  ChunkCallback piece = [&](std::size_t, std::optional<std::uint64_t>) {
    ++chunks;
    first_piece.notify_one();
  };
  auto lost =
      async::block_on(rt, first_piece_then_cancel(*u, release, archive_file, piece, &first_piece), kLimit);
  ASSERT_TRUE(lost.ok()) << lost.error();
  EXPECT_TRUE(*lost) << "the download ended before its first piece was reported";
  EXPECT_GE(chunks.load(), 1);
  EXPECT_TRUE(server.wait_for_closed_connections(1, kLimit));
  EXPECT_FALSE(std::filesystem::exists(archive_file)) << "the cancelled download's file stayed behind";
}

TEST_F(UpdaterTest, InstallAndRestartGoThroughTheGivenSteps) {
  Options o = options(server.url("/latest.json"));
  std::vector<std::uint8_t> installed;
  o.install = [&](std::span<const std::uint8_t> archive) -> Result<std::filesystem::path> {
    installed.assign(archive.begin(), archive.end());
    if (archive.empty()) return Err("no space left");
    return std::filesystem::path("/opt/Kestro/Contents/bin/kestro");
  };
  auto u = Updater::create(std::move(o));
  ASSERT_TRUE(u.ok());
  auto executable = u->install(bytes_of("archive"));
  ASSERT_TRUE(executable.ok());
  EXPECT_EQ(*executable, "/opt/Kestro/Contents/bin/kestro");
  EXPECT_EQ(installed, bytes_of("archive"));

  auto failed = u->install({});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kInstallFailed);
  EXPECT_EQ(failed.error().causes, std::vector<std::string>{"no space left"});
}

TEST(UpdaterPlugin, HoldsTheOptionsWithTheApplicationsVersion) {
  AppConfig config;
  config.version = "2.0.1";
  Options given;
  given.endpoint = "https://updates.example/latest.json";
  given.public_key = "a2V5";
  auto app = AppBuilder(config)
                 .backend(fake::make_fake_backend(std::make_shared<fake::FakeDesktop>()))
                 .plugin(std::make_unique<Plugin>(given))
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  const Options* held = options(**app);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->endpoint, given.endpoint);
  EXPECT_EQ(held->public_key, given.public_key);
  EXPECT_EQ(held->current_version, "2.0.1");

  auto bare = AppBuilder(config).backend(fake::make_fake_backend(std::make_shared<fake::FakeDesktop>())).build();
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(options(**bare), nullptr);
}

TEST(UpdaterRestartDeathTest, TheRestartStartsTheInstalledExecutable) {
  // The restart goes to a second name of this runner. The threadsafe style runs the statement in
  // a freshly started copy of the runner, whose arguments lead the restarted program straight
  // back here, where it tells by its own file name that it was started as the other name.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  if (const char* into = std::getenv("KESTRO_TEST_RESTART_INTO"); into && self == into) std::_Exit(43);
  const std::filesystem::path other = self.string() + "-restarted";
  std::error_code error;
  std::filesystem::remove(other, error);
  std::filesystem::create_hard_link(self, other, error);
  if (error) std::filesystem::copy_file(self, other, error);
  ASSERT_FALSE(error) << error.message();
  ::setenv("KESTRO_TEST_RESTART_INTO", other.c_str(), 1);
  EXPECT_EXIT(
      {
        // A restart that started anything else comes back here once more, and ends with 44.
        if (std::getenv("KESTRO_TEST_RESTARTED")) std::_Exit(44);
        ::setenv("KESTRO_TEST_RESTARTED", "1", 1);
        auto app = AppBuilder(AppConfig{})
                       .backend(fake::make_fake_backend(std::make_shared<fake::FakeDesktop>()))
                       .setup([&](App& app) -> Status {
                         app.restart(other.string());
                         return {};
                       })
                       .build();
        (void)(*app)->run();
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(43), "");
  ::unsetenv("KESTRO_TEST_RESTART_INTO");
  std::filesystem::remove(other, error);
}

}  // namespace
}  // namespace kestro::framework::updater
