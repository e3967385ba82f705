// Self-update against a loopback HTTPS release server with archives signed at test time: what the
// check makes of the pending-update state and the cache file, the gates after a failed check,
// downloads with their progress messages and stall detection on manual time, and the restart with
// its second verification and archive version check. Installing and restarting are recorded,
// never done.
#include "src/updater/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/whole_file.h"
#include "base/files/fault_injection.h"
#include "src/telemetry/recording_client.h"
#include "tests/base/async/async_test_support.h"
#include "tests/src/settings/temp_directory.h"
#include "tests/framework/addons/test_archive.h"
#include "tests/support/forked_child.h"
#include "tests/support/loopback_server.h"
#include "tests/support/minisign_signer.h"

namespace kestro::updater {
namespace {

using namespace std::chrono_literals;
using async::testing::ManualRuntime;
using test_support::LoopbackServer;
using test_support::RefusingPort;
using test_support::Part;
using test_support::Reply;

// Names the folder below the cache home. The context built in build_app and the fixture's
// cache_file and temp_file must use the same name, or the tests would look at files the updater
// does not touch.
constexpr const char* kIdentifier = "app.kestro.test";

// The version is pasted in unescaped, so it can also be a text that is no semantic version, such
// as "one.one".
tar_fixture::TarEntry info_plist_entry(const std::string& version) {
  return tar_fixture::tar_file(
      "Kestro/Contents/Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
}

// Update archives: a bundle "Kestro/" with an executable and, unless left out, a
// "Contents/Info.plist" whose CFBundleShortVersionString is `version`; with `then`, a second
// Info.plist entry of that version follows.
std::string bundle_archive(std::optional<std::string> version, std::optional<std::string> then = std::nullopt) {
  // The executable comes first, then the property lists in argument order. bundle_archive("1.1.0",
  // "0.0.1") therefore holds the matching version first and the other one after it.
  std::vector<tar_fixture::TarEntry> entries = {tar_fixture::tar_file("Kestro/Contents/bin/kestro", "#!/bin/sh\n", 0755)};
  if (version) entries.push_back(info_plist_entry(*version));
  if (then) entries.push_back(info_plist_entry(*then));
  const std::vector<std::uint8_t> bytes = tar_fixture::make_tar(entries);
  // Turned into a string because the signer, the server's replies and the cache helpers work with
  // strings. Both iterators are passed, so zero bytes inside the archive are kept.
  return std::string(bytes.begin(), bytes.end());
}
// The version the test application claims to run. The releases at 1.1.0 count as newer; publishing
// this very version makes the check answer "upToDate".
constexpr const char* kRunning = "1.0.0";

// A state that is neither Available nor Downloaded prints as "Downloading", without a version.
// Another kind of state added to the variant would print the same until it gets a line here.
std::string state_name(const std::optional<PendingUpdateState>& state) {
  if (!state) return "empty";
  if (std::holds_alternative<Available>(*state)) return "Available " + std::get<Available>(*state).release.version();
  if (std::holds_alternative<Downloaded>(*state)) return "Downloaded " + std::get<Downloaded>(*state).release.version();
  return "Downloading";
}

// The application's updater add-on options, and its restarts recorded.
class TestHost final : public UpdaterHost {
 public:
  // Returns a copy on each call. A test that edits `options` between two commands thereby changes
  // what the next command sees, without building a new application.
  std::optional<framework::updater::Options> updater_options() override { return options; }
  // Unlike a real restart this returns, so the code after it still runs and the tests can look at
  // the slot and the cache afterwards.
  void restart(const framework::updater::Updater&, const std::filesystem::path& executable) override {
    on_restart(executable);
  }

  std::optional<framework::updater::Options> options;
  // Must be set before a restart can happen, since calling an empty std::function throws.
  // build_app does so.
  std::function<void(const std::filesystem::path&)> on_restart;
};

// Holds one release server, one signing key and one cache folder per test, and an application that
// can be replaced in between. The context `app_` carries the state that a restart loses, while the
// cache folder carries what survives it. Tests publish a release, run commands through the
// helpers, and then compare the slot, the files, the recorded installs and the telemetry.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override { build_app(); }

  // The members below `app_`, among them the mutex that the host's callbacks lock, are destroyed
  // before it. Emptying the context here gives up its hold on the host and the pending state while
  // those members still exist.
  void TearDown() override { app_ = {}; }

  // A fresh application: the state of a restarted program, with the cache left as it was.
  void build_app() {
    // Server and signer stay the same across applications, so an archive cached by one verifies
    // for the next. Changes a test made to the old options are lost, which also undoes
    // make_unreachable.
    framework::updater::Options options;
    options.current_version = kRunning;
    options.endpoint = server_.url("/latest.json");
    options.public_key = signer_.public_key_base64();
    // The loopback server's certificate comes from the test authority, so the client has to be
    // told to trust that authority before the HTTPS requests can succeed.
    options.client.trusted_ca_pem = test_support::test_pki().ca_pem;
    // Stands in for unpacking the bundle. The bytes are recorded before `install_error_` is looked
    // at, so a failing install leaves a record too. The path returned is the one that the restart
    // is expected to receive.
    options.install = [this](std::span<const std::uint8_t> archive) -> Result<std::filesystem::path> {
      std::lock_guard lock(mutex_);
      installs_.emplace_back(archive.begin(), archive.end());
      if (install_error_) return Err(*install_error_);
      return std::filesystem::path("/opt/Kestro/Contents/bin/kestro");
    };
    auto host = std::make_shared<TestHost>();
    host->options = std::move(options);
    // Takes the same lock as the installer, since commands may call back from another thread than
    // the test's.
    host->on_restart = [this](const std::filesystem::path& executable) {
      std::lock_guard lock(mutex_);
      restarts_.push_back(executable);
    };
    // `host_` and the context share one object. The test keeps the concrete type so that it can
    // reach `options`.
    host_ = host;
    app_ = UpdaterContext{host, std::make_shared<PendingUpdate>(), cache_home_.path() / kIdentifier};
  }

  // Publishes `version` with the archive (signed unless a signature is given).
  void publish(std::string_view version, const std::string& archive, std::optional<std::string> signature = {}) {
    // The signature covers the archive passed here. Tests that later replace the reply for
    // "/update.tar.gz" leave this document in place, so other bytes would no longer match it.
    // Base64 needs no escaping inside the JSON text.
    const std::string signed_by = signature ? *signature : signer_.sign_base64(archive);
    server_.on("GET", "/latest.json",
               Reply::json(200, R"({"version":")" + std::string(version) + R"(","platforms":{"linux-x86_64":{"url":")" +
                                    server_.url("/update.tar.gz") + R"(","signature":")" + signed_by + R"("}}})"));
    server_.on("GET", "/update.tar.gz", Reply::text(200, archive, "application/octet-stream"));
  }

  // Blocks until the work is done. A test that has to move the manual timers while a command waits
  // starts the command with async::testing::start instead, or it would wait for ever.
  template <class T>
  T run(asio::awaitable<T> work) {
    return async::testing::run(runtime_.rt, std::move(work));
  }

  // Folds success and failure into one string, so that a test compares a single value.
  // GatesAfterAFailedCheck cuts off the seven characters of "error: " again to get at the message.
  std::string check_json() {
    auto result = run(check_for_update(app_));
    if (!result.ok()) return "error: " + result.error();
    return json::to_compact(*result);
  }

  // Without `events` the command gets no sink at all. With it, the sink writes through the pointer
  // without a lock, which works because the tests read the vector after this call has returned.
  Result<std::string> download(std::vector<json::Value>* events = nullptr) {
    std::optional<DownloadEvents> sink;
    if (events) sink = [events](const DownloadEvent& event) { events->push_back(json::to_value(event)); };
    return run(download_update_to(app_, std::move(sink)));
  }

  std::string slot() const { return state_name(pending().slot.read()); }
  PendingUpdate& pending() const { return *app_.pending; }
  // The path is composed here independently of the code under test, so a changed file name or
  // folder would make the tests fail.
  std::filesystem::path cache_file() const { return cache_home_.path() / kIdentifier / "pending-update.bin"; }
  std::filesystem::path temp_file() const { return cache_home_.path() / kIdentifier / "pending-update.tmp"; }
  // Writes behind the updater's back, as another process might. The folder is created first
  // because a fresh cache home does not contain it.
  void write_cache(const std::string& bytes) {
    std::filesystem::create_directories(cache_file().parent_path());
    settings::testing::write_text(cache_file(), bytes);
  }
  std::string cached() const { return settings::testing::read_text(cache_file()); }

  // Counts since the start of the test, not since the last command. Tests that care about one
  // command take the number before and compare with it after.
  std::size_t archive_requests() const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == "/update.tar.gz";
    return n;
  }

  // Points the release document at a port nobody listens on.
  void make_unreachable() {
    // Moves just the address of the release document. The archive's address was stored with the
    // release in the slot and still points to the running server, so a download can succeed
    // although the check before it failed.
    const int port = refusing_.port();
    auto* options = &*host_->options;
    options->endpoint = "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
  }

  // Reduces a breadcrumb to its category and whether it carries an error, for example
  // "updater.install_without_check with error".
  std::vector<std::string> breadcrumbs() const {
    std::vector<std::string> out;
    for (const auto& crumb : telemetry_->breadcrumbs()) {
      // The message itself may have been scrubbed (it names the address it could not reach).
      out.push_back(crumb.category + (crumb.data.contains("error") ? " with error" : ""));
    }
    return out;
  }

  settings::testing::TempDirectory cache_home_;
  ManualRuntime runtime_;
  LoopbackServer server_;
  RefusingPort refusing_;
  test_support::MinisignSigner signer_;
  // Declared before the guard because the guard's initialiser uses it, and members are initialised
  // in the order of their declaration.
  std::shared_ptr<telemetry::RecordingClient> telemetry_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard telemetry_guard_{telemetry_};
  // The update commands' context, as a freshly started program has it.
  UpdaterContext app_;
  std::shared_ptr<TestHost> host_;

  std::mutex mutex_;  // guards the records of the installer and the restart
  std::vector<std::vector<std::uint8_t>> installs_;
  std::vector<std::filesystem::path> restarts_;
  // When set, the installer fails with this text. The callback reads it at the time of the
  // install, so it can be set after build_app, and it stays set across applications.
  std::optional<std::string> install_error_;
};

// Compares the exact text, key order included. An unknown length is written as null rather than
// left out, whereas "Finished" has no "data" at all.
TEST(UpdateRecords, WriteTheirJsonForms) {
  struct Case {
    json::Value written;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {json::to_value(UpdateCheckResult(CheckDisabled{})), R"({"status":"disabled"})"},
      {json::to_value(UpdateCheckResult(CheckUpToDate{})), R"({"status":"upToDate"})"},
      {json::to_value(UpdateCheckResult(CheckAvailable{{true, "1.2.0"}})),
       R"({"status":"available","update":{"downloaded":true,"version":"1.2.0"}})"},
      {json::to_value(DownloadEvent(DownloadStarted{{std::nullopt}})), R"({"event":"Started","data":{"contentLength":null}})"},
      {json::to_value(DownloadEvent(DownloadStarted{{42}})), R"({"event":"Started","data":{"contentLength":42}})"},
      {json::to_value(DownloadEvent(DownloadProgress{{7}})), R"({"event":"Progress","data":{"chunkLength":7}})"},
      {json::to_value(DownloadEvent(DownloadFinished{})), R"({"event":"Finished"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write_compact(c.written), c.expected);
}

TEST(ErrorChain, SkipsEmptyAndRepeatedCauses) {
  const framework::updater::UpdateError error{
      "could not fetch the release document",
      {"Could not connect to 127.0.0.1", "", "connect", "Connection refused"}};
  EXPECT_EQ(error_chain(error),
            "could not fetch the release document: Could not connect to 127.0.0.1: Connection refused");
}

TEST_F(SelfUpdate, UpToDateEmptiesTheSlotAndDeletesTheCache) {
  publish("1.1.0", bundle_archive("1.1.0"));
  // value_or turns a failed download into the text "failed", so the comparison reports a
  // difference instead of reading a value that is not there.
  ASSERT_EQ(download().value_or("failed"), "1.1.0");
  // Plays the part of a download that was broken off. The check must remove this file along with
  // the finished one.
  settings::testing::write_text(temp_file(), "half");
  ASSERT_TRUE(std::filesystem::exists(cache_file()));

  // Offers exactly the running version, 1.0.0. Equal is not newer, so the release that was already
  // downloaded is given up.
  publish(kRunning, bundle_archive(kRunning));
  EXPECT_EQ(check_json(), R"({"status":"upToDate"})");
  EXPECT_EQ(slot(), "empty");
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
}

// Covers both sources of the answer "downloaded": the slot in memory, which is believed without a
// look at the file, and after a restart the file itself, which has to match the signature of the
// release.
TEST_F(SelfUpdate, CheckAdoptsTheCacheFileOnlyWhenItMatchesTheRelease) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  EXPECT_EQ(check_json(), R"({"status":"available","update":{"downloaded":false,"version":"1.1.0"}})");
  EXPECT_EQ(slot(), "Available 1.1.0");
  ASSERT_EQ(download().value_or("failed"), "1.1.0");
  EXPECT_EQ(slot(), "Downloaded 1.1.0");

  // The same release again: downloaded, without reading the file (which now would not verify).
  write_cache("replaced behind our back");
  EXPECT_EQ(check_json(), R"({"status":"available","update":{"downloaded":true,"version":"1.1.0"}})");
  EXPECT_EQ(slot(), "Downloaded 1.1.0");

  // After a restart the file is read: a matching one counts, another one is deleted.
  struct Case {
    const char* name;
    std::string cached;
    bool downloaded;
  };
  // The first row holds the very bytes that were signed by publish, so they verify. The second
  // holds other bytes, so the check deletes the file and offers the release as not downloaded.
  const std::vector<Case> cases = {{"matching file", archive, true}, {"stale file", "an older archive", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_cache(c.cached);
    // Empties the slot after the file is in place. With the old slot the check would answer from
    // memory and not open the file.
    build_app();
    EXPECT_EQ(check_json(), std::string(R"({"status":"available","update":{"downloaded":)") +
                                (c.downloaded ? "true" : "false") + R"(,"version":"1.1.0"}})");
    EXPECT_EQ(slot(), c.downloaded ? "Downloaded 1.1.0" : "Available 1.1.0");
    EXPECT_EQ(std::filesystem::exists(cache_file()), c.downloaded);
  }
}

// A file that cannot be read is treated differently from one that does not match: the check fails
// with the system's error and the slot keeps the release from the first check, instead of the file
// being dropped as stale.
TEST_F(SelfUpdate, AnUnreadableCacheFileFailsTheCheckAndKeepsTheSlot) {
  publish("1.1.0", bundle_archive("1.1.0"));
  EXPECT_EQ(check_json(), R"({"status":"available","update":{"downloaded":false,"version":"1.1.0"}})");
  std::filesystem::create_directories(cache_file());  // a directory cannot be read as a file
  EXPECT_EQ(check_json(), "error: Is a directory (os error 21)");
  EXPECT_EQ(slot(), "Available 1.1.0");
}

// Without the fixture: its loopback server runs threads, and the reads below run in a forked child.
TEST(SelfUpdateCache, TheCacheFileIsReadOnlyWhenItIsARegularFileWithinTheLimit) {
  test_support::TempFolder folder;
  const std::filesystem::path file = folder.path() / "pending-update.bin";
  // Refers to the path as the fixture's method of this name does, although the fixture is not used
  // here.
  auto cache_file = [&] { return file; };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(cache_file().c_str(), 0600), 0); }, kFileNotRegular},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", cache_file()); },
       kFileIsSymbolicLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row made, since neither mkfifo nor create_symlink replaces an
    // existing name. On the first row there is nothing to remove, which is no error.
    std::filesystem::remove(cache_file());
    c.make();
    // In a child: before the guard, the pipe blocked the worker for ever and /dev/zero filled
    // memory.
    if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forks from a process that runs threads";
    const std::string outcome = test_support::run_in_child([&] {
      // The signature and key can be made-up texts: the expected refusal is about the kind of
      // file, so it has to come before any verification.
      auto read = read_verified_update(cache_file(), "signature", "key");
      return read.ok() ? std::string("read") : read.error();
    });
    EXPECT_EQ(outcome, c.refusal);
  }
}

// Only a server that cannot be reached lets the updater go on with what it already knows: an
// Available release may be downloaded and a Downloaded one installed. A server that answers with
// an error status blocks both. The gates are tried directly first, and then through the two
// commands, which run the failing check themselves.
TEST_F(SelfUpdate, GatesAfterAFailedCheck) {
  struct Case {
    const char* name;
    bool unreachable;                // connection refused, else an error status
    std::optional<bool> downloaded;  // the slot before: empty, Available or Downloaded
    bool download_allowed;           // the gates with that slot
    bool install_allowed;
    bool restart_installs;  // restart_to_update, then download_update, with the server still failing
    bool download_after_restart;
  };
  // In the third row the restart installs the release and thereby empties the slot, so the
  // download after it has nothing to fall back on and fails. In the second row the restart is
  // refused and the slot keeps the release, so the download succeeds.
  const std::vector<Case> cases = {
      {"unreachable, empty", true, std::nullopt, false, false, false, false},
      {"unreachable, Available", true, false, true, false, false, true},
      {"unreachable, Downloaded", true, true, false, true, true, false},
      {"error status, Available", false, false, false, false, false, false},
      {"error status, Downloaded", false, true, false, false, false, false},
  };
  // The client's text for a refused connection names the milliseconds it took; the rest is the
  // check's message.
  auto comparable = [](std::string text) {
    // A text without " after " is returned whole, so the message about status 500 is compared in
    // full.
    const auto after = text.find(" after ");
    return after == std::string::npos ? text : text.substr(0, after);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty slot and the working address, which the previous row may have
    // changed.
    build_app();
    const std::string archive = bundle_archive("1.1.0");
    // Also puts the release document back, after a row that made the server answer with status
    // 500.
    publish("1.1.0", archive);
    // The second row ends with a successful download. Left in place, its file could be adopted by
    // the next row's check, which would then answer "downloaded":true.
    std::filesystem::remove(cache_file());
    if (c.downloaded) {
      ASSERT_EQ(check_json(), R"({"status":"available","update":{"downloaded":false,"version":"1.1.0"}})");
      if (*c.downloaded) {
        ASSERT_EQ(download().value_or("failed"), "1.1.0");
      }
    }
    if (c.unreachable) {
      make_unreachable();
    } else {
      server_.on("GET", "/latest.json", Reply::text(500, "down"));
    }
    // First failing check, made through the command. Its message is the reference for the errors
    // of the gates and commands below.
    std::string check_error = check_json();
    ASSERT_EQ(check_error.rfind("error: ", 0), 0u) << check_error;
    check_error = check_error.substr(7);
    if (!c.unreachable) {
      EXPECT_EQ(check_error, "the release server answered with status 500");
    }
    const std::string before = slot();

    // The gates, given the check's outcome as refresh_update reports it.
    auto outcome = run(refresh_update(app_, &pending()));
    ASSERT_FALSE(outcome.ok());
    // This flag is what separates a refused connection from an error status, and the gates decide
    // by it together with the slot.
    EXPECT_EQ(outcome.error().unreachable, c.unreachable);
    EXPECT_EQ(slot(), before) << "a failed check leaves the slot alone";
    const Status download_gate = may_download_after_check(outcome, pending().slot);
    const Status install_gate = may_install_after_check(outcome, pending().slot);
    EXPECT_EQ(download_gate.ok(), c.download_allowed);
    EXPECT_EQ(install_gate.ok(), c.install_allowed);
    // A closed gate answers with the check's own error, so the caller learns why the server could
    // not be asked rather than that a gate was closed.
    if (!download_gate.ok()) {
      EXPECT_EQ(comparable(download_gate.error()), comparable(check_error));
    }
    if (!install_gate.ok()) {
      EXPECT_EQ(comparable(install_gate.error()), comparable(check_error));
    }

    // The commands.
    telemetry_->clear();
    installs_.clear();
    // Runs its own check against the server that still fails. In the row that installs, the
    // archive comes from the cache file.
    auto restarted = run(restart_to_update(app_));
    EXPECT_EQ(restarted.ok(), c.restart_installs) << (restarted.ok() ? "" : restarted.error());
    EXPECT_EQ(installs_.size(), c.restart_installs ? 1u : 0u);
    if (!restarted.ok()) {
      EXPECT_EQ(comparable(restarted.error()), comparable(check_error));
    }
    // The updater leaves a breadcrumb with the check's error when it installs without a successful
    // check. A refused restart leaves none, as its error already reaches the caller.
    EXPECT_EQ(breadcrumbs(), c.restart_installs ? std::vector<std::string>{"updater.install_without_check with error"}
                                                : std::vector<std::string>{});

    telemetry_->clear();
    // Taken just before the download, because rows with a Downloaded release have fetched the
    // archive earlier.
    const std::size_t fetched = archive_requests();
    auto downloaded = download();
    EXPECT_EQ(downloaded.ok(), c.download_after_restart) << (downloaded.ok() ? "" : downloaded.error());
    if (downloaded.ok()) {
      EXPECT_EQ(*downloaded, "1.1.0");
      EXPECT_EQ(archive_requests(), fetched + 1);
      EXPECT_EQ(breadcrumbs(), std::vector<std::string>{"updater.download_without_check with error"});
    } else {
      EXPECT_EQ(comparable(downloaded.error()), comparable(check_error));
      EXPECT_EQ(archive_requests(), fetched);
    }
  }
}

TEST_F(SelfUpdate, DownloadSendsStartedProgressAndFinishedOnce) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  // A streamed body without a Content-Length.
  Reply streamed;
  // Two parts make it possible for the body to arrive in pieces. How many Progress messages come
  // of it is up to the network reads, so the test adds up their lengths instead of counting them.
  streamed.parts = {Part{0ms, archive.substr(0, archive.size() / 2)}, Part{0ms, archive.substr(archive.size() / 2)}};
  streamed.chunked = true;
  server_.on("GET", "/update.tar.gz", streamed);

  std::vector<json::Value> events;
  ASSERT_EQ(download(&events).value_or("failed"), "1.1.0");
  // Started, at least one Progress, Finished. Asserted because front, back and the loop below rely
  // on the events being there.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(json::write_compact(events.front()), R"({"event":"Started","data":{"contentLength":null}})");
  std::uint64_t total = 0;
  // Leaves out the first and the last event, which are compared on their own.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, archive.size());
  EXPECT_EQ(json::write_compact(events.back()), R"({"event":"Finished"})");
  EXPECT_EQ(cached(), archive);
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
  struct stat info {};
  ASSERT_EQ(::stat(cache_file().c_str(), &info), 0);
  // The mask drops the bits for the file type and keeps the permissions along with the set-id and
  // sticky bits. Just the owner may read and write the archive.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Already downloaded: the version at once, no messages, no request.
  events.clear();
  const std::size_t fetched = archive_requests();
  ASSERT_EQ(download(&events).value_or("failed"), "1.1.0");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(archive_requests(), fetched);
}

// The sink reads the cache file at the moment Finished arrives. Finding the full archive under its
// final name shows that both the writing and the renaming came before the message.
TEST_F(SelfUpdate, FinishedComesOnlyAfterTheFileIsWritten) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  std::vector<std::string> seen_on_finish;
  std::optional<DownloadEvents> sink = [&](const DownloadEvent& event) {
    if (std::holds_alternative<DownloadFinished>(event)) seen_on_finish.push_back(cached());
  };
  ASSERT_TRUE(run(download_update_to(app_, sink)).ok());
  EXPECT_EQ(seen_on_finish, std::vector<std::string>{archive});

  // A cache that cannot be written (a directory where the temporary file goes): no Finished, and
  // the release stays Available.
  build_app();
  // Without this the new application's check would adopt the file from the first download, and the
  // command would return at once without writing anything.
  std::filesystem::remove(cache_file());
  std::filesystem::create_directories(temp_file());
  seen_on_finish.clear();
  auto failed = run(download_update_to(app_, sink));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(seen_on_finish.empty());
  EXPECT_EQ(slot(), "Available 1.1.0");
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(SelfUpdate, TheDownloadedFileTakesItsNameBeforeTheFolderIsFlushed) {
  // The download leaves the archive, written and flushed, in the temporary file.
  std::filesystem::create_directories(cache_file().parent_path());
  // The length is given because the text contains a zero byte; without it the string would end
  // after "PK".
  settings::testing::write_text(temp_file(), std::string("PK\0\1", 4));
  std::vector<std::string> steps;
  files::testing::Faults faults;
  // The hooks only note their turn here; no error is set, so the real file operations still take
  // place.
  faults.before_sync = [&](bool folder) { steps.push_back(folder ? "flush folder" : "flush file"); };
  faults.before_rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    steps.push_back("rename " + from.filename().string() + " to " + to.filename().string());
  };
  {
    // The inner block ends this scope before the second one below installs its own fault.
    files::testing::FaultScope scope(faults);
    const Status placed = place_cached_update(cache_file());
    ASSERT_TRUE(placed.ok()) << placed.error();
  }
  // Flushing the folder last makes the new name durable, which it could not do before the rename.
  // "flush file" is missing because the download has flushed the content already.
  EXPECT_EQ(steps, (std::vector<std::string>{"rename pending-update.tmp to pending-update.bin", "flush folder"}));
  EXPECT_EQ(cached(), std::string("PK\0\1", 4));
  EXPECT_FALSE(std::filesystem::exists(temp_file()));

  // A rename that fails leaves the cache file as it was and no temporary file.
  settings::testing::write_text(temp_file(), "new");
  // EIO is error 5 on Linux, the number in the message below. The scope lasts to the end of the
  // test.
  files::testing::FaultScope failing({.rename = EIO});
  const Status failed = place_cached_update(cache_file());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
  // The earlier content is still there: a failed replacement costs the new download but not the
  // file that was in place.
  EXPECT_EQ(cached(), std::string("PK\0\1", 4));
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
}

// The umask of 022 would turn the usual defaults into 0755 for a folder and 0644 for a file.
// Finding 0700 and 0600 shows that the updater sets the modes itself.
TEST_F(SelfUpdate, TheCacheFolderIsKeptPrivateWhateverTheUmask) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  // One that an older version made with the default mode, and one that is missing.
  const std::filesystem::path folder = cache_file().parent_path();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0755));
  // Round 0 meets the existing folder with mode 0755, which has to be tightened. Round 1 meets no
  // folder, since round 0 removes it at its end.
  for (int round = 0; round < 2; ++round) {
    // The slot must be empty again, or the second round would return the version from memory and
    // write no file.
    build_app();
    // The umask belongs to the whole process. It is put back before the first assertion, so that a
    // failure cannot leave it changed for other tests.
    const mode_t previous = ::umask(022);
    const auto downloaded = download();
    ::umask(previous);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << round;
    ASSERT_EQ(::stat(cache_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << round;
    std::filesystem::remove_all(folder);
  }
}

TEST_F(SelfUpdate, AStalledDownloadFailsAfterSixtySecondsAndTheNextStartsOver) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  Reply stalled;
  // The first ten bytes come at once and the rest after ten minutes of real time, far beyond the
  // end of the test. The stall itself passes on the manual timers.
  stalled.parts = {Part{0ms, archive.substr(0, 10)}, Part{std::chrono::minutes{10}, archive.substr(10)}};
  server_.on("GET", "/update.tar.gz", stalled);

  std::mutex events_mutex;
  std::vector<json::Value> events;
  std::optional<DownloadEvents> sink = [&](const DownloadEvent& event) {
    std::lock_guard lock(events_mutex);
    events.push_back(json::to_value(event));
  };
  // Started rather than run to completion, because the test has to advance the timers while the
  // download waits.
  auto future = async::testing::start(runtime_.rt, download_update_to(app_, sink));
  async::testing::wait_until([&] {
    std::lock_guard lock(events_mutex);
    return events.size() == 2;  // Started and the first Progress
  });
  EXPECT_EQ(slot(), "Downloading");
  // Polls every 15 s: the first sees progress, and 60 s without any after it end the download.
  // (The other pending timer is the download's time limit.)
  for (int poll = 0; poll < 5; ++poll) {
    // Waits until the next poll is armed again. Advancing earlier could move the time past a timer
    // that does not exist yet, and the count of polls would be off.
    ASSERT_TRUE(runtime_.timers->wait_for_pending(2));
    EXPECT_FALSE(async::testing::is_ready(future)) << "poll " << poll;
    runtime_.timers->advance(15s);
  }
  auto result = async::testing::get(future);
  ASSERT_FALSE(result.ok());
  // The backquotes are part of the message.
  EXPECT_EQ(result.error(), "`UPDATE_DOWNLOAD_STALLED`");
  EXPECT_EQ(slot(), "Available 1.1.0");
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_FALSE(std::filesystem::exists(temp_file()));

  // Replaces the stalling reply. The release document and its signature are unchanged, so the
  // second download can verify.
  server_.on("GET", "/update.tar.gz", Reply::text(200, archive, "application/octet-stream"));
  {
    std::lock_guard lock(events_mutex);
    events.clear();
  }
  auto again = run(download_update_to(app_, sink));
  ASSERT_TRUE(again.ok()) << again.error();
  // This reply announces its length, so Started carries the full archive size: the new download
  // begins at the first byte, not after the ten received earlier.
  EXPECT_EQ(json::write_compact(events.front()),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(archive.size()) + "}}");
  EXPECT_EQ(cached(), archive);
}

// The limit is enforced in two places. A length announced above it fails with the announced number
// in the text, while a body without a length fails once the bytes received pass the limit.
TEST_F(SelfUpdate, ADownloadLargerThanItsLimitFailsAndLeavesNoFile) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  host_->options->download_limits.max_bytes = 1000;
  const std::string large(5000, 'x');
  Reply streamed;
  // The first part of 800 bytes is within the limit of 1000, and the 4200 that follow pass it, so
  // the limit is crossed during the transfer.
  streamed.parts = {Part{0ms, large.substr(0, 800)}, Part{0ms, large.substr(800)}};
  streamed.chunked = true;
  Reply announced = Reply::text(200, large, "application/octet-stream");
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a body without a length", streamed, "the update download is larger than the limit of 1000 bytes"},
      {"an announced length", announced,
       "the update download is larger than the limit of 1000 bytes: the server announced 5000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/update.tar.gz", c.reply);
    std::vector<json::Value> events;
    auto failed = download(&events);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
    // Started and Progress may have been sent before the failure, so just Finished is ruled out.
    for (const json::Value& event : events) EXPECT_NE(event["event"], "Finished");
    // The slot goes back to Available after the failure, which also lets the next row download
    // again without a new application.
    EXPECT_EQ(slot(), "Available 1.1.0");
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
    EXPECT_FALSE(std::filesystem::exists(temp_file()));
  }
}

TEST_F(SelfUpdate, ADownloadThatKeepsDrippingEndsAtItsTimeLimit) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  // Measured on the manual timers, while the bytes drip in real time. The test can therefore reach
  // two minutes within a short run.
  host_->options->download_limits.time_limit = std::chrono::minutes{2};
  // A byte every 20 ms of real time, for a minute: never a stall.
  Reply dripping;
  dripping.chunked = true;
  // 3000 parts at 20 ms last 60 s, so the server still has bytes to send for as long as the loop
  // below needs them.
  for (int i = 0; i < 3000; ++i) dripping.parts.push_back({20ms, "d"});
  server_.on("GET", "/update.tar.gz", dripping);

  std::mutex events_mutex;
  std::size_t progress = 0;
  std::optional<DownloadEvents> sink = [&](const DownloadEvent& event) {
    std::lock_guard lock(events_mutex);
    progress += std::holds_alternative<DownloadProgress>(event);
  };
  auto future = async::testing::start(runtime_.rt, download_update_to(app_, sink));
  // Each 15 s poll of the stall watch sees progress; the ninth poll is past the time limit.
  for (int poll = 0; poll < 8; ++poll) {
    std::size_t seen = 0;
    {
      std::lock_guard lock(events_mutex);
      seen = progress;
    }
    // Waits for a message newer than the snapshot before time moves on. Without it a poll could
    // find no new bytes, and the stall watch might end the download instead of the time limit.
    async::testing::wait_until([&] {
      std::lock_guard lock(events_mutex);
      return progress > seen;
    });
    ASSERT_TRUE(runtime_.timers->wait_for_pending(2));  // the stall watch's poll and the time limit
    ASSERT_FALSE(async::testing::is_ready(future)) << "poll " << poll;
    runtime_.timers->advance(15s);
  }
  // A bounded wait, because get would block the test for ever if the limit did not work.
  ASSERT_EQ(future.wait_for(async::testing::kHang), std::future_status::ready)
      << "the download outlived its time limit";
  auto result = future.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "the update download did not finish within 120 seconds");
  EXPECT_EQ(slot(), "Available 1.1.0");
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
}

// Starts with an empty slot and makes one call: the command checks, downloads, verifies, installs
// and restarts by itself. Afterwards the slot is empty and the cache file gone, so nothing is left
// to install a second time.
TEST_F(SelfUpdate, RestartDownloadsAnAvailableReleaseThenInstallsAndRestarts) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  auto restarted = run(restart_to_update(app_));
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(std::string(installs_[0].begin(), installs_[0].end()), archive);
  EXPECT_EQ(restarts_, std::vector<std::filesystem::path>{"/opt/Kestro/Contents/bin/kestro"});
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_EQ(slot(), "empty");
  EXPECT_EQ(archive_requests(), 1u);
}

// publish signs every archive here, so the signature holds in each row and the version check alone
// decides. A version that contradicts the release or is ambiguous stops the install; one that
// cannot be read is reported, and the install goes ahead.
TEST_F(SelfUpdate, RestartChecksTheArchiveBeforeInstalling) {
  struct Case {
    const char* name;
    std::string archive;
    std::string error;       // the reply; empty: installed
    std::string report;      // the message of the updater report, if any
    bool cache_kept;
  };
  const std::vector<Case> cases = {
      {"version differs from the release", bundle_archive("1.2.0"),
       "UPDATE_VERSION_MISMATCH: the archive is 1.2.0, the release is 1.1.0", "UPDATE_VERSION_REJECTED", false},
      // The release's version first, and another one after it that unpacking would leave behind.
      {"two Info.plist entries", bundle_archive("1.1.0", "0.0.1"),
       "UPDATE_VERSION_AMBIGUOUS: the archive holds two entries for one path: Kestro/Contents/Info.plist",
       "UPDATE_VERSION_REJECTED", false},
      {"no Info.plist", bundle_archive(std::nullopt), "", "UPDATE_VERSION_UNREADABLE", false},
      {"version not semantic", bundle_archive("one.one"), "", "UPDATE_VERSION_UNREADABLE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_app();
    telemetry_->clear();
    installs_.clear();
    publish("1.1.0", c.archive);
    auto restarted = run(restart_to_update(app_));
    std::vector<std::string> reports;
    for (const auto& event : telemetry_->events_for("updater")) reports.push_back(event.message);
    // Exactly one report per row, including the rows that install.
    EXPECT_EQ(reports, std::vector<std::string>{c.report});
    if (c.error.empty()) {
      ASSERT_TRUE(restarted.ok()) << restarted.error();
      EXPECT_EQ(installs_.size(), 1u);
      continue;
    }
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(), c.error);
    // The report carries the same text as the reply, so the two can be matched.
    EXPECT_EQ(telemetry_->events_for("updater")[0].data, (json::Value{{"error", c.error}}));
    EXPECT_TRUE(installs_.empty());
    // The release falls back to Available and its file is deleted, so another attempt has to
    // download the archive anew.
    EXPECT_EQ(slot(), "Available 1.1.0");
    EXPECT_EQ(std::filesystem::exists(cache_file()), c.cache_kept);
  }
}

TEST_F(SelfUpdate, ACacheFileChangedBeforeTheInstallIsRefused) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  ASSERT_EQ(download().value_or("failed"), "1.1.0");
  write_cache("tampered");  // the check trusts the Downloaded release; the install verifies again
  auto restarted = run(restart_to_update(app_));
  ASSERT_FALSE(restarted.ok());
  EXPECT_TRUE(installs_.empty());
  // No longer Downloaded, so the next attempt fetches the archive again instead of failing on the
  // same file.
  EXPECT_EQ(slot(), "Available 1.1.0");
  // Only a refused version drops the cache file.
  EXPECT_TRUE(telemetry_->events_for("updater").empty());
  EXPECT_EQ(cached(), "tampered");
}

// A failed install says nothing against the archive, so the release stays Downloaded and its file
// stays in place. Another attempt can use them without a second download.
TEST_F(SelfUpdate, AFailedInstallKeepsTheDownloadedRelease) {
  const std::string archive = bundle_archive("1.1.0");
  publish("1.1.0", archive);
  install_error_ = "the bundle is not writable";
  auto restarted = run(restart_to_update(app_));
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), "could not install the update: the bundle is not writable");
  EXPECT_EQ(slot(), "Downloaded 1.1.0");
  EXPECT_EQ(cached(), archive);
  EXPECT_TRUE(restarts_.empty());
}

// An empty address is a setting and gives the status "disabled", not an error; a restart then
// finds nothing pending. An address that is present but cannot be parsed is an error.
TEST_F(SelfUpdate, WithoutAnAddressUpdatesAreDisabled) {
  // The pointer stays valid throughout the test because no new application is built; build_app
  // would replace the host and its options.
  auto* options = &*host_->options;
  options->endpoint.clear();
  EXPECT_EQ(check_json(), R"({"status":"disabled"})");
  auto restarted = run(restart_to_update(app_));
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), "there is no pending update");

  options->endpoint = "not a url";
  EXPECT_EQ(check_json(), "error: invalid URL");
}

TEST_F(SelfUpdate, RemovingTheCacheLogsWhatCannotBeRemoved) {
  // Just the cache file is written. The temporary file does not exist, and removing it as well
  // must not be reported.
  write_cache("archive");
  remove_cached_update(cache_file());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_TRUE(telemetry_->events().empty()) << "missing files are no error";

  std::filesystem::create_directories(cache_file() / "child");  // a non-empty directory resists unlink
  remove_cached_update(cache_file());
  const auto logged = telemetry_->events_for(telemetry::kLogErrorOperation);
  // One entry, for the cache file that resisted; the missing temporary file again adds none.
  ASSERT_EQ(logged.size(), 1u);
  // Compares the beginning only, as the system's reason follows the path.
  EXPECT_EQ(logged[0].message.rfind("Could not remove the cached update " + cache_file().string() + ": ", 0), 0u)
      << logged[0].message;
}

}  // namespace
}  // namespace kestro::updater
