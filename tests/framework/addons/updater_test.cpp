// The self-update facility against a loopback HTTPS release server: reading the release document,
// telling send failures from reply failures, streaming and verifying the archive, tearing a
// cancelled download down, and restarting into the installed executable.
#include "framework/addons/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "framework/app.h"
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

constexpr auto kLimit = std::chrono::seconds{10};

std::string release_document(std::string_view version, std::string_view url, std::string_view signature,
                             std::string_view platform = kPlatformKey) {
  return R"({"version":")" + std::string(version) + R"(","notes":"Fixes","platforms":{")" + std::string(platform) +
         R"(":{"url":")" + std::string(url) + R"(","signature":")" + std::string(signature) + R"("}}})";
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class UpdaterTest : public ::testing::Test {
 protected:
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
  late.head_delay = 5s;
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

TEST_F(UpdaterTest, DownloadStreamsChunksAndReturnsVerifiedBytes) {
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

    std::size_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    const Updater u = updater();
    auto bytes = async::block_on(
        rt,
        u.download(
            release,
            [&](std::size_t length, std::optional<std::uint64_t> total) {
              EXPECT_EQ(finished, 0);
              received += length;
              totals.push_back(total);
            },
            [&] { ++finished; }),
        kLimit);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_EQ(*bytes, bytes_of(archive));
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
    auto bytes = async::block_on(rt, u.download(release, nullptr, nullptr), kLimit);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().message, kSignatureInvalid);
    EXPECT_FALSE(bytes.error().sending);
  }

  server.on("GET", "/update.tar.gz", test_support::Reply::text(404, "gone"));
  Release missing;
  missing.download_url = server.url("/update.tar.gz");
  const Updater u = updater();
  auto bytes = async::block_on(rt, u.download(missing, nullptr, nullptr), kLimit);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message, std::string(kDownloadStatus) + "404");
}

// Downloads until the first piece has arrived, then lets the download lose a race.
asio::awaitable<bool> first_piece_then_cancel(Updater updater, Release release, ChunkCallback on_chunk,
                                              async::Notify* first_piece) {
  auto download = updater.download(std::move(release), std::move(on_chunk), nullptr);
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
  auto lost = async::block_on(rt, first_piece_then_cancel(*u, release, piece, &first_piece), kLimit);
  ASSERT_TRUE(lost.ok()) << lost.error();
  EXPECT_TRUE(*lost) << "the download ended before its first piece was reported";
  EXPECT_GE(chunks.load(), 1);
  EXPECT_TRUE(server.wait_for_closed_connections(1, 3s));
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
