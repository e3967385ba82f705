// onboarding.json: its reading rules, what each command writes and announces, the completion's
// requirements and its single turn, and the permission replies over scripted native checks.
#include "src/windows/onboarding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/telemetry/recording_client.h"
#include "src/windows/errors.h"
#include "tests/src/windows/windows_harness.h"
#include "tests/support/temp_folder.h"

namespace kestro::windows {
namespace {

namespace fs = std::filesystem;

// Records the events sent to every window; refuses them while `refuse` is set.
class RecordingDesktop final : public host::Desktop {
 public:
  // Event name and payload are joined into one string, so a test compares both, and their order,
  // in a single check. While `refuse` is set nothing is recorded. The lock is there because
  // permission requests run through a runtime with a thread of its own.
  Status emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    if (refuse) return Err("the pages are gone");
    emitted.push_back(std::string(event) + " " + payload.dump());
    return {};
  }
  // The target window is dropped, so an event for one window is recorded just like one for all of
  // them.
  Status emit_to(std::string_view, std::string_view event, const json::Value& payload) override {
    return emit(event, payload);
  }
  // The onboarding code under test needs only the events. The remaining members answer with an
  // error, null or nothing at all, so a command that came to depend on a window would not get one.
  Status post_to_main(std::function<void()>) override { return Err("no main thread here"); }
  void exit(int) override {}
  void restart(std::optional<std::string>) override {}
  std::shared_ptr<framework::Window> window(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<framework::Window>> windows() override { return {}; }
  Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig&) override {
    return Err("no windows here");
  }
  framework::Theme theme() override { return framework::Theme::kLight; }
  void set_theme(std::optional<framework::Theme>) override {}

  bool refuse = false;
  std::vector<std::string> emitted;

 private:
  std::mutex mutex_;
};

class Onboarding : public ::testing::Test {
 protected:
  // Built anew for each call, but store_ and checks_ are shared pointers: a check replaced in a
  // test counts from the next call, and all calls share the same permit. The "data" folder is not
  // created here, so tests can tell whether a command made it.
  OnboardingContext context() const { return {desktop_, folder_.path() / "data", store_, checks_}; }
  fs::path file() const { return onboarding::path(context()); }

  // Writes the exact bytes, making the folder if needed, so that malformed files can be set up
  // too.
  void store(std::string_view text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file gives an empty string, which the completion test uses as its "before" value
  // when nothing was stored.
  std::string stored() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> set_aside() const {
    std::vector<std::string> names;
    // Iterating over a folder that does not exist would throw, so it counts as holding no files.
    if (!fs::exists(file().parent_path())) return names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("onboarding.json.corrupt-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  Status request(Permission permission) {
    // The request is a task. Blocking with a limit of ten seconds keeps one that never finishes
    // from hanging the test run.
    return async::block_on(runtime_, onboarding::request_permission(context(), permission), std::chrono::seconds(10));
  }

  test_support::TempFolder folder_;
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::shared_ptr<OnboardingStore> store_ = std::make_shared<OnboardingStore>();
  // By default both permissions read as not allowed, while asking for either succeeds. Tests
  // replace single functions to script another answer.
  std::shared_ptr<PermissionChecks> checks_ = std::make_shared<PermissionChecks>(PermissionChecks{
      [] { return false; }, [] { return 1; }, []() -> Status { return {}; }, [] { return false; }});
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{client_};
  // Declared last and therefore destroyed first, while the objects its tasks may use still exist.
  async::Runtime runtime_{async::RuntimeOptions{.async_threads = 1}};
};

// What is read when there is no file or when its content is rejected: step 0 with every flag
// false.
const Progress kDefault{};

TEST_F(Onboarding, StoredFilesReadByTheRulesAndUnparsableOnesAreSetAside) {
  struct Case {
    const char* stored;
    Progress expected;
    bool set_aside;
  };
  // The step must be a whole number that fits in a u8, so 300, -1 and "2" are rejected, while 7 is
  // kept although navigation refuses a step as low as 3. Only systemAudioRequested may be missing,
  // and then reads as false. Unknown keys, spacing and key order do not matter, but a repeated
  // key, a second value after the object and an empty file do.
  const Case cases[] = {
      {R"({"step":0,"completed":false,"deferred":false,"systemAudioRequested":true})", {0, false, false, true}, false},
      // The retired middle step reads as the stealth step.
      {R"({"step":1,"completed":false,"deferred":false})", {2, false, false, false}, false},
      {R"({"step":7,"completed":true,"deferred":true})", {7, true, true, false}, false},
      {" {\"extra\":[1],\"deferred\":false,\"completed\":false,\"step\":2}\n", {2, false, false, false}, false},
      {R"({"step":300,"completed":false,"deferred":false})", kDefault, true},
      {R"({"step":-1,"completed":false,"deferred":false})", kDefault, true},
      {R"({"step":2,"step":0,"completed":false,"deferred":false})", kDefault, true},
      {R"({"step":"2","completed":false,"deferred":false})", kDefault, true},
      {R"({"step":2,"completed":false})", kDefault, true},
      {R"({"step":2,"completed":false,"deferred":false} {})", kDefault, true},
      {"", kDefault, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store(c.stored);
    auto read = onboarding::progress(context());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.expected);
    EXPECT_EQ(set_aside().size(), c.set_aside ? 1u : 0u);
    // Setting aside is a move, not a copy: the original name is free again afterwards.
    EXPECT_EQ(fs::exists(file()), !c.set_aside);
    // Cleared so that the count of the next case starts from zero again.
    for (const std::string& name : set_aside()) fs::remove(file().parent_path() / name);
  }
  // Setting a file aside is logged; reading changes nothing else and announces nothing.
  EXPECT_EQ(client_->events_for(telemetry::kLogErrorOperation).size(), 7u);
  EXPECT_TRUE(desktop_->emitted.empty());
}

TEST_F(Onboarding, WithoutAFileTheDefaultIsRepliedAndNothingIsCreated) {
  auto read = onboarding::progress(context());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(json::to_compact(*read), R"({"step":0,"completed":false,"deferred":false,"systemAudioRequested":false})");
  // Not even the folder is made, so asking for the progress leaves no trace on disk.
  EXPECT_FALSE(fs::exists(file().parent_path()));

  // A file that cannot be read is the reply, and stays.
  fs::create_directories(file());
  EXPECT_FALSE(onboarding::progress(context()).ok());
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(Onboarding, NavigationWritesEveryTimeAndKeepsTheOtherFlags) {
  // Step 1 is refused here although a stored 1 is still read, as step 2: old files are understood,
  // but no new ones with that step are written.
  EXPECT_EQ(onboarding::navigate(context(), 1, false).error(), kInvalidOnboardingStep);
  EXPECT_EQ(onboarding::navigate(context(), 3, false).error(), kInvalidOnboardingStep);
  EXPECT_FALSE(fs::exists(file()));

  store(R"({"step":0,"completed":true,"deferred":false,"systemAudioRequested":true,"old":1})");
  auto moved = onboarding::navigate(context(), 2, true);
  ASSERT_TRUE(moved.ok()) << moved.error();
  // Step and deferred come from the call, completed and systemAudioRequested from the file. The
  // unknown key "old" is lost, because the file is written again from the four known fields.
  EXPECT_EQ(*moved, (Progress{2, true, true, true}));
  const std::string written = R"({"step":2,"completed":true,"deferred":true,"systemAudioRequested":true})";
  EXPECT_EQ(stored(), written);

  // The same step again writes and announces again.
  ASSERT_TRUE(onboarding::navigate(context(), 2, true).ok());
  // Two equal entries, one for each call: an unchanged progress is not skipped.
  EXPECT_EQ(desktop_->emitted, std::vector<std::string>(2, "onboarding-changed " + written));
}

TEST_F(Onboarding, AProgressThatCannotBeAnnouncedIsStoredAndTheFailureLogged) {
  desktop_->refuse = true;
  auto moved = onboarding::navigate(context(), 2, false);
  // The file is written before the pages are told, so a failed announcement cannot undo the step.
  // The caller gets a success, and the log gets the fixed sentence followed by the desktop's
  // error.
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(stored(), R"({"step":2,"completed":false,"deferred":false,"systemAudioRequested":false})");
  const auto logged = client_->events_for(telemetry::kLogErrorOperation);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, std::string(kCouldNotAnnounceOnboarding) + "the pages are gone");
}

TEST_F(Onboarding, CompletionNeedsTheScreenAndAnAudioRequestOrAnEarlierCompletion) {
  struct Case {
    const char* name;
    bool screen;
    bool audio;  // the audio server answers
    const char* stored;  // nullptr: no file
    bool completes;
  };
  // The screen check must pass in every case. Beyond that, one of three things is enough: an audio
  // server that answers, a stored audio request or a stored completion. The first row has all
  // three and is still refused for lack of the screen, while the last has only the earlier
  // completion and passes.
  const Case cases[] = {
      {"no screen capture", false, true, R"({"step":2,"completed":true,"deferred":false,"systemAudioRequested":true})",
       false},
      {"nothing stored, no audio server", true, false, nullptr, false},
      {"audio never requested, no audio server", true, false, R"({"step":2,"completed":false,"deferred":true})", false},
      // Nothing asks the user for system audio on this desktop: an audio server that answers is enough.
      {"nothing stored, the audio server answers", true, true, nullptr, true},
      {"audio requested", true, false, R"({"step":0,"completed":false,"deferred":true,"systemAudioRequested":true})",
       true},
      {"completed before", true, false, R"({"step":0,"completed":true,"deferred":true})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so this also works for the first case and
    // after rows that store nothing.
    fs::remove(file());
    if (c.stored) store(c.stored);
    const std::string before = c.stored ? c.stored : "";
    checks_->screen_allowed = [screen = c.screen] { return screen; };
    checks_->system_audio_allowed = [audio = c.audio] { return audio; };
    auto done = onboarding::complete(context());
    if (!c.completes) {
      EXPECT_EQ(done.error(), kPermissionsBeforeFinishing);
      // A refusal leaves the file byte for byte as it was, and makes none where there was none.
      EXPECT_EQ(stored(), before);
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error();
    // Every way through ends in the same progress: step 2, deferred cleared and
    // systemAudioRequested set, even where only the answering audio server let it pass.
    EXPECT_EQ(*done, (Progress{2, true, false, true}));
    EXPECT_EQ(stored(), R"({"step":2,"completed":true,"deferred":false,"systemAudioRequested":true})");
  }
  // Every refusal gave the permit back.
  EXPECT_EQ(store_->permit().available_permits(), 1u);
}

TEST_F(Onboarding, ASecondCompletionWhileOneRunsIsRefusedAtOnce) {
  checks_->screen_allowed = [] { return true; };
  store(R"({"step":2,"completed":false,"deferred":false,"systemAudioRequested":true})");
  {
    // The test takes the only permit itself to stand in for a running completion, so no second
    // thread is needed. If complete() waited for the permit instead of refusing, this call could
    // never return.
    auto running = store_->permit().try_acquire();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(onboarding::complete(context()).error(), kSetupStillRunning);
    EXPECT_TRUE(desktop_->emitted.empty());
  }
  // The permit went back at the end of the block above, so the same call now succeeds.
  EXPECT_TRUE(onboarding::complete(context()).ok());
}

// This desktop prompts for neither permission: each reads as granted while its check passes (the X
// display opens, the audio server answers), whatever was requested or stored before.
TEST_F(Onboarding, PermissionStatesAreTheChecksOfTheDisplayAndTheAudioServer) {
  struct Case {
    bool screen;
    bool audio;
    const char* stored;  // nullptr: no file
    const char* reply;
  };
  const Case cases[] = {
      {false, false, nullptr, R"({"screen":"unknown","systemAudio":"unknown"})"},
      {true, true, nullptr, R"({"screen":"granted","systemAudio":"granted"})"},
      {true, false, R"({"step":0,"completed":false,"deferred":false})", R"({"screen":"granted","systemAudio":"unknown"})"},
      {false, true, R"({"step":0,"completed":false,"deferred":false})", R"({"screen":"unknown","systemAudio":"granted"})"},
      // A request or a completion stored earlier does not stand for an audio server that is gone.
      {false, false, R"({"step":0,"completed":false,"deferred":false,"systemAudioRequested":true})",
       R"({"screen":"unknown","systemAudio":"unknown"})"},
      {true, false, R"({"step":2,"completed":true,"deferred":false})", R"({"screen":"granted","systemAudio":"unknown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    fs::remove(file());
    if (c.stored) store(c.stored);
    checks_->screen_allowed = [screen = c.screen] { return screen; };
    checks_->system_audio_allowed = [audio = c.audio] { return audio; };
    auto states = onboarding::permissions(context());
    ASSERT_TRUE(states.ok()) << states.error();
    // A check that fails is reported as "unknown", not as a refusal. The reply is compared as
    // text, exactly as a page would receive it.
    EXPECT_EQ(states->dump(), c.reply);
  }
}

TEST_F(Onboarding, PermissionRequestsReplyAsTheNativeChecksAnswer) {
  // The screen request answers with a number: -1 means that it timed out, 0 that it was refused,
  // and the default 1 that it was granted. Of these, only -1 becomes an error.
  checks_->request_screen = [] { return -1; };
  EXPECT_EQ(request(Permission::kScreen).error(), kScreenRequestTimedOut);
  // A refusal is no error: the page reads the state again.
  checks_->request_screen = [] { return 0; };
  EXPECT_TRUE(request(Permission::kScreen).ok());

  checks_->request_system_audio = []() -> Status { return Err("Connection refused"); };
  EXPECT_EQ(request(Permission::kSystemAudio).error(), "Connection refused");
  // Neither the screen requests nor the failed audio request has written anything: only a
  // successful audio request is stored.
  EXPECT_FALSE(fs::exists(file()));

  // A successful request is remembered once.
  checks_->request_system_audio = []() -> Status { return {}; };
  ASSERT_TRUE(request(Permission::kSystemAudio).ok());
  // The flag is already set, so this call neither writes nor announces, unlike a repeated
  // navigation. That is why a single event is expected below.
  ASSERT_TRUE(request(Permission::kSystemAudio).ok());
  const std::string written = R"({"step":0,"completed":false,"deferred":false,"systemAudioRequested":true})";
  EXPECT_EQ(stored(), written);
  EXPECT_EQ(desktop_->emitted, std::vector<std::string>{"onboarding-changed " + written});
}

// The commands as the pages call them, routed as the program routes them: argument checks, the exact
// replies, and no file made by the commands that keep none.
TEST(OnboardingAndStoreReviewCommands, ReplyExactlyThroughTheRouter) {
  testing::WindowsHarness shell;
  auto& page = shell.window("main");
  // Replies pile up on the page, so the count before the call is also the index of the new one.
  // Status and body are joined into one string to fit the table.
  auto reply = [&](std::string_view command, const json::Value& args) {
    const std::size_t before = page.responses().size();
    page.send_ipc(framework::fake::FakeWindow::call(command, args));
    EXPECT_TRUE(testing::eventually([&] { return page.responses().size() > before; }));
    // If no reply came, at() throws and ends the test instead of reading past the end.
    const auto response = page.responses().at(before);
    return std::to_string(response.status) + " " + response.body;
  };
  struct Case {
    const char* command;
    json::Value args;
    std::string reply;
  };
  // The same reply is expected before and after recording sessions: two recorded sessions still
  // leave successfulSessions at 0.
  const std::string status = R"(200 {"available":false,"successfulSessions":0,"eligible":false,"newlyEligible":false})";
  // Arguments are checked before the command's own rules: step 300 does not fit in a u8 and fails
  // as an argument, while step 1 is read and then refused as a step. Permission names are
  // case-sensitive, so "Screen" is unknown.
  const Case cases[] = {
      {"store_review_record_session", json::Value::object(), status},
      {"store_review_record_session", json::Value::object(), status},
      {"store_review_status", json::Value::object(), status},
      {"store_review_request", json::Value::object(), R"(200 {"result":"deferred","reason":"unavailable"})"},
      {"debug_store_review_present", json::Value::object(), R"(400 "DEBUG_DISABLED")"},
      {"debug_reset_onboarding", json::Value::object(), R"(400 "Only available in debug builds")"},
      {"onboarding_progress", json::Value::object(),
       R"(200 {"step":0,"completed":false,"deferred":false,"systemAudioRequested":false})"},
      {"onboarding_navigate", {{"step", 300}, {"deferred", false}},
       R"(400 "invalid args `step` for command `onboarding_navigate`: invalid value: integer `300`, expected u8")"},
      {"onboarding_navigate", {{"step", 1}, {"deferred", false}}, R"(400 "Invalid onboarding step")"},
      {"onboarding_navigate", {{"step", 0}}, R"(400 "invalid args `deferred` for command `onboarding_navigate`: missing required key")"},
      {"onboarding_request_permission", {{"permission", "Screen"}},
       R"(400 "invalid args `permission` for command `onboarding_request_permission`: unknown variant, expected `screen` or `systemAudio`")"},
      {"onboarding_open_permission", json::Value::object(),
       R"(400 "invalid args `permission` for command `onboarding_open_permission`: missing required key")"},
      // There is no settings page to open for either permission.
      {"onboarding_open_permission", {{"permission", "systemAudio"}}, "200 null"},
      {"onboarding_open_permission", {{"permission", "screen"}}, "200 null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(reply(c.command, c.args), c.reply);
  }
  // Neither the refused calls nor the read of the progress has created the folder, so the write
  // below is the first.
  EXPECT_FALSE(fs::exists(shell.data_directory()));

  ASSERT_EQ(reply("onboarding_navigate", {{"step", 2}, {"deferred", true}}),
            R"(200 {"step":2,"completed":false,"deferred":true,"systemAudioRequested":false})");
  EXPECT_TRUE(fs::exists(shell.data_directory() / "onboarding.json"));
}

}  // namespace
}  // namespace kestro::windows
