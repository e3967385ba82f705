/*
 * Drives the settings commands and the launch-time load against a real temporary directory and a
 * fake host, then compares the settings file, the returned revision, and the events and native
 * work asked of the host. The fixture shares one store, host and focus mode state among its
 * commands, so revisions run on from call to call within a test. Saves and resets emit their
 * events before they return, but native work is posted and waits until the test calls
 * run_posted(). Cases that could block or read without end run in a forked child, which reports
 * back as text.
 */
#include "src/settings/settings_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/settings/errors.h"
#include "src/settings/settings_storage.h"
#include "src/settings/focus_mode_settings.h"
#include "tests/src/settings/temp_directory.h"
#include "tests/support/forked_child.h"

namespace kestro::settings {
namespace {

using testing::read_text;
using testing::TempDirectory;
using testing::write_text;

// Records what the commands ask of the application; native calls run only when a test runs the
// posted tasks.
class FakeHost : public SettingsHost {
 public:
  struct Event {
    std::string name;
    json::Value payload;
  };

  Status emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    // A refused emission is not recorded, so events() lists only the successful ones.
    if (fail_emit) return Err(std::string("EMIT_FAILED"));
    events_.push_back({std::string(event), payload});
    return {};
  }
  Status post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
    return {};
  }
  Result<bool> set_launch_at_login(bool enabled) override {
    std::lock_guard lock(mutex_);
    // Returning before the assignment keeps launch_at_login as it was, which lets a test see that
    // a refused reset changed nothing.
    if (fail_launch_at_login) return Err(std::string("LOGIN_ITEM_FAILED"));
    launch_at_login = enabled;
    return launch_at_login;
  }
  Status apply_native_application_settings(const ApplicationSettings& application, bool restore_icon) override {
    // std::to_string turns a bool into 0 or 1, hence texts such as "native stealth=1 icon=1". The
    // call is recorded before the failure check, so a failing call still shows up in the list.
    // stealth_mode must hold a value here because it is dereferenced.
    calls.push_back("native stealth=" + std::to_string(*application.stealth_mode) +
                    " icon=" + std::to_string(restore_icon));
    if (fail_native) return Err(std::string("no windows"));
    return {};
  }
  bool resolved_application_theme(std::string_view theme) override {
    calls.push_back("resolve " + std::string(theme));
    // Every theme but "light" counts as dark, so "system" gives dark=1 in the reset test.
    return theme != "light";
  }
  Status apply_resolved_window_backgrounds(bool dark) override {
    calls.push_back("backgrounds dark=" + std::to_string(dark));
    return {};
  }
  Status refresh_theme_surfaces(const SettingsState& settings, bool dark) override {
    calls.push_back("surfaces " + settings.application.theme + " dark=" + std::to_string(dark));
    return {};
  }
  Status apply_workspace_window_profile(const WorkspaceProfile& p) override {
    // For the position only the presence of x is recorded, and the size is cut to whole numbers,
    // so an unplaced window reads "position=0 1168x660".
    calls.push_back("profile pinned=" + std::to_string(p.pinned) +
                    " focus=" + std::to_string(p.focus) +
                    " position=" + std::to_string(p.position_x.has_value()) + " " +
                    std::to_string(static_cast<int>(p.width)) + "x" +
                    std::to_string(static_cast<int>(p.height)));
    return {};
  }

  // Returns a copy made under the lock, so callers can walk the list without holding it.
  // event_names() relies on this and must not take the mutex itself, since std::mutex cannot be
  // locked twice by one thread.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : events()) names.push_back(event.name);
    return names;
  }
  std::size_t posted_count() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  // Runs the posted tasks, as the main loop would.
  void run_posted() {
    // The tasks are swapped out under the lock and run after it is released. A task that posts
    // another would otherwise block on the mutex; this way the new task waits for the next
    // run_posted().
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
  }
  // Drops the tasks the main loop never ran (they hold the host).
  void discard_posted() {
    std::lock_guard lock(mutex_);
    posted_.clear();
  }

  // Starts as true so that a reset that turns it off can be told from one that never called the
  // host.
  bool launch_at_login = true;
  bool fail_launch_at_login = false;
  bool fail_emit = false;
  bool fail_native = false;
  std::vector<std::string> calls;  // main thread only

 private:
  // Guards events_ and posted_, which commands running on several threads may fill at once.
  // `calls` goes without it because its entries are made by posted tasks, which the test runs on
  // its own thread.
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::function<void()>> posted_;
};

// Parses in two steps, text to value and value to patch. Neither judges the contents: an unknown
// section or a transparency of 95 passes here and is refused later by save_settings, which is what
// the refusal tests rely on.
SettingsPatch patch_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  auto patch = json::from_value<SettingsPatch>(*value);
  EXPECT_TRUE(patch.ok()) << text;
  return *patch;
}

// "settings-invalid-" + six letters or digits + ".json".
bool is_invalid_copy_name(std::string_view name) {
  constexpr std::string_view kPrefix = "settings-invalid-";
  constexpr std::string_view kSuffix = ".json";
  // Fixing the length at 17 + 6 + 5 = 28 first keeps the prefix and suffix from overlapping and
  // leaves exactly six characters between them for substr.
  if (name.size() != kPrefix.size() + 6 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view random = name.substr(kPrefix.size(), 6);
  // The cast in the predicate is needed because isalnum is undefined for negative values, which a
  // plain char can hold.
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // A posted task that holds the host is itself held by the host, so the two would keep each other
  // alive. Clearing the queue breaks that cycle.
  ~SettingsCommandsTest() override { host_->discard_posted(); }

  // Every call builds a new context, but all of them point to the same three objects, so a
  // revision reached by one command is the starting point of the next.
  SettingsContext context() const { return {store_, host_, focus_mode_}; }
  Path file() const { return settings_file_path(dir_.path()); }
  std::string stored() const { return read_text(file()); }
  // Writes the file directly instead of through a command: the revision stays put, no event is
  // emitted, and values that a save would refuse, such as a width of 100, can be planted.
  void store(const SettingsState& settings) { write_text(file(), settings_file_text(settings)); }

  // The names of the files in the data directory.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must be declared before store_, which is built from its path. Members are destroyed in
  // reverse, so the directory also outlives the store.
  TempDirectory dir_;
  std::shared_ptr<SettingsStore> store_ = std::make_shared<SettingsStore>(dir_.path());
  std::shared_ptr<FocusModeState> focus_mode_ = std::make_shared<FocusModeState>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// ---- load_settings_state

TEST_F(SettingsCommandsTest, LoadWithoutFileWritesDefaultsAtRevisionZero) {
  auto loaded = load_settings_state(context());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->revision, 0u);
  EXPECT_EQ(json::to_compact(*loaded), json::to_compact(SettingsSnapshot::of({}, 0)));
  EXPECT_EQ(stored(), settings_file_text({}));
  // Writing the defaults is not a change of settings, so nobody is notified.
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(SettingsCommandsTest, LoadRefusesUnusableFileAndLeavesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"application":{},"rezadovi":{"workspaceWidth":100},"shortcuts":{}})",
       std::string(kInvalidSettings)},
      {"{", "at line 1 column 2"},
      // A key given twice is named where a section declares it.
      {"{\n  \"focusMode\": {\n    \"transparency\": 30,\n    \"transparency\": 40\n  },\n"
       "  \"application\": {},\n  \"rezadovi\": {},\n  \"shortcuts\": {}\n}",
       "focusMode: duplicate field `transparency` at line 4 column 5"},
  };
  for (const auto& [text, error] : cases) {
    write_text(file(), text);
    auto loaded = load_settings_state(context());
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_NE(loaded.error().find(error), std::string::npos) << loaded.error();
    // A missing file is replaced by defaults, but a file that exists and cannot be used must keep
    // its exact text.
    EXPECT_EQ(stored(), text);
  }
}

// ---- save_settings

struct RefusedPatch {
  const char* patch;
  std::string error;  // a fragment of the refusal
};

TEST_F(SettingsCommandsTest, RefusedPatchWritesNothingAndKeepsTheRevision) {
  store(SettingsState{});
  const std::string before = stored();
  // A patch is taken whole or not at all: the valid theme beside "bogus" is not saved either.
  // showInDock is refused as a patch key although the file reader still accepts it, as the launch
  // tests show. The version 3.0 is refused because the field takes an integer.
  const RefusedPatch cases[] = {
      {R"({"theme":{"x":1}})", std::string(kUnknownSettingsSection)},
      {R"({"application":{"theme":"dark"},"bogus":{}})", std::string(kUnknownSettingsSection)},
      {R"({"application":{"showInDock":false}})", std::string(kUnknownSetting)},
      {R"({"application":{"hideDuringScreenSharing":false}})", std::string(kUnknownSetting)},
      {R"({"shortcuts":{"openEverything":"Alt+CommandOrControl+E"}})",
       std::string(kUnknownSetting)},
      {R"({"application":{"stealthMode":null}})", std::string(kInvalidSettings)},
      {R"({"rezadovi":{"workspaceWidth":"wide"}})",
       "rezadovi.workspaceWidth: invalid type: string"},
      {R"({"rezadovi":{"workspaceLayoutVersion":3.0}})", "rezadovi.workspaceLayoutVersion"},
      {R"({"shortcuts":{"toggleWindow":"F5"}})", std::string(kInvalidSettings)},
      {R"({"focusMode":{"transparency":95}})",
       std::string(settings::kInvalidFocusModeTransparency)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto saved = save_settings(context(), patch_of(c.patch));
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find(c.error), std::string::npos) << saved.error();
    EXPECT_EQ(stored(), before);
  }
  EXPECT_TRUE(host_->events().empty());
  EXPECT_EQ(host_->posted_count(), 0u);
  // An empty patch counts as a save and takes a revision. Getting 1 here shows that none of the
  // ten refusals above used one up.
  auto next = save_settings(context(), patch_of("{}"));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->revision, 1u);
}

TEST_F(SettingsCommandsTest, SavedPatchAdvancesTheRevisionAndEmitsOnce) {
  struct Case {
    const char* patch;
    std::function<void(SettingsState&)> expected;  // applied to the document before the save
  };
  // Null clears a shortcut, whereas null for stealthMode is refused in the test above.
  const Case cases[] = {
      {"{}", [](SettingsState&) {}},
      {R"({"application":{"language":"de"},"rezadovi":{"workspacePinned":true}})",
       [](SettingsState& s) {
         s.application.language = "de";
         s.workspace_layout.workspace_pinned = true;
       }},
      {R"({"shortcuts":{"toggleWindow":null}})",
       [](SettingsState& s) { s.shortcuts["toggleWindow"].reset(); }},
      // Not normalised: two actions may share an accelerator once saved.
      {R"({"shortcuts":{"toggleWindow":"Alt+CommandOrControl+L"}})",
       [](SettingsState& s) { s.shortcuts["toggleWindow"] = "Alt+CommandOrControl+L"; }},
      {R"({"focusMode":{"positionX":5,"positionY":6}})",
       [](SettingsState& s) {
         s.focus_mode.position_x = 5;
         s.focus_mode.position_y = 6;
       }},
  };
  // The expected document and the file both carry over from row to row, so each row also shows
  // that a patch leaves the earlier changes alone. After the third row, for example, the language
  // is still "de" and the window still pinned.
  SettingsState expected;
  std::uint64_t revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    c.expected(expected);
    ++revision;
    auto saved = save_settings(context(), patch_of(c.patch));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->revision, revision);
    EXPECT_EQ(settings_file_text(saved->settings()), settings_file_text(expected));
    EXPECT_EQ(stored(), settings_file_text(expected));
    const auto events = host_->events();
    // One event per save makes the event count equal the revision, even for the empty patch that
    // changes nothing.
    ASSERT_EQ(events.size(), revision);
    EXPECT_EQ(events.back().name, kSettingsChangedEvent);
    EXPECT_EQ(json::write_compact(events.back().payload), json::to_compact(*saved));
  }
  // None of the rows touches the theme or stealth mode, the two settings whose change posts native
  // work.
  EXPECT_EQ(host_->posted_count(), 0u);
}

TEST_F(SettingsCommandsTest, SavedAcceleratorIsMigratedOnlyByTheNextRead) {
  // The save keeps the accelerator as given, ending in A, in both the reply and the file. The load
  // that follows turns it into the one ending in S.
  auto saved = save_settings(context(), patch_of(R"({"shortcuts":{"autopilotCapture":"Alt+CommandOrControl+A"}})"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->shortcuts["autopilotCapture"], "Alt+CommandOrControl+A");
  EXPECT_NE(stored().find("Alt+CommandOrControl+A"), std::string::npos);
  auto loaded = load_settings_state(context());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->shortcuts["autopilotCapture"], "Alt+CommandOrControl+S");
  // The migration happens on reading and is not a save, so the revision stays at 1.
  EXPECT_EQ(loaded->revision, 1u);
}

TEST_F(SettingsCommandsTest, SaveBringsTheLayoutToVersionThree) {
  struct Case {
    std::uint8_t version;
    double saved_width;
  };
  // Layouts of version 0 and 1 have their stored width of 900 widened to 1460, while version 2
  // keeps 900. All of them end at version 3, although the patch only names the language.
  for (const Case c : {Case{1, 1460}, Case{0, 1460}, Case{2, 900}}) {
    // A uint8_t would be printed as a character, so it is cast to show the number.
    SCOPED_TRACE(static_cast<int>(c.version));
    SettingsState old;
    old.workspace_layout.workspace_layout_version = c.version;
    old.workspace_layout.workspace_width = 900;
    store(old);
    auto saved = save_settings(context(), patch_of(R"({"application":{"language":"fr"}})"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->workspace_layout.workspace_layout_version, 3);
    EXPECT_EQ(saved->workspace_layout.workspace_width, c.saved_width);
  }
  // The widened width is validated like any other.
  SettingsState wide;
  // The stored 5500 goes through the same widening at version 1, and the result is out of range.
  // Even an empty patch is then refused, and the file keeps its old version and width.
  wide.workspace_layout.workspace_layout_version = 1;
  wide.workspace_layout.workspace_width = 5500;
  store(wide);
  const std::string before = stored();
  auto refused = save_settings(context(), patch_of("{}"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kInvalidSettings);
  EXPECT_EQ(stored(), before);
}

TEST_F(SettingsCommandsTest, ThemeOrStealthChangeAppliesNativeSettingsOnTheMainThread) {
  struct Case {
    const char* patch;
    std::vector<std::string> calls;  // empty: nothing posted
  };
  // The settings carry over between rows. Row three changes stealth mode alone, so the theme steps
  // are absent although the theme is "dark" by then. Row four changes both, and one posted task
  // covers them, with the native settings first and the surfaces last.
  const Case cases[] = {
      {R"({"application":{"language":"ja"}})", {}},
      {R"({"application":{"theme":"dark"}})",
       {"native stealth=0 icon=1", "resolve dark", "backgrounds dark=1", "surfaces dark dark=1"}},
      {R"({"application":{"stealthMode":true}})", {"native stealth=1 icon=1"}},
      {R"({"application":{"theme":"light","stealthMode":false}})",
       {"native stealth=0 icon=1", "resolve light", "backgrounds dark=0", "surfaces light dark=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    host_->calls.clear();
    auto saved = save_settings(context(), patch_of(c.patch));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(host_->posted_count(), c.calls.empty() ? 0u : 1u);
    // The command has replied before the main thread runs anything.
    EXPECT_TRUE(host_->calls.empty());
    // Running the tasks also empties the queue, so posted_count() in the next row counts only that
    // row's work.
    host_->run_posted();
    EXPECT_EQ(host_->calls, c.calls);
  }
}

TEST_F(SettingsCommandsTest, FailureOfTheMainThreadTaskIsOnlyLogged) {
  host_->fail_native = true;
  // The stealth change is what gets a task posted. The native call fails inside that task, after
  // the save has returned its snapshot, so no caller is left to receive the error and it can only
  // appear on stderr.
  auto saved = save_settings(context(), patch_of(R"({"application":{"stealthMode":true}})"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  ::testing::internal::CaptureStderr();
  host_->run_posted();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Could not apply saved Kestro settings: no windows"),
            std::string::npos);
}

TEST_F(SettingsCommandsTest, FailedEmissionIsReportedAfterTheWrite) {
  host_->fail_emit = true;
  auto saved = save_settings(context(), patch_of(R"({"application":{"language":"it"}})"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "EMIT_FAILED");
  // The file is written before the event is emitted, so an error from save_settings does not mean
  // that nothing was stored.
  EXPECT_NE(stored().find(R"("language": "it")"), std::string::npos);
  host_->fail_emit = false;
  auto next = save_settings(context(), patch_of("{}"));
  ASSERT_TRUE(next.ok()) << next.error();
  // The call that failed to emit had already taken revision 1, so the next successful save is 2.
  // Callers must therefore accept gaps between the revisions they see.
  EXPECT_EQ(next->revision, 2u);
}

TEST_F(SettingsCommandsTest, SaveRefusesWhileTheFileCannotBeRead) {
  write_text(file(), "not json");
  auto saved = save_settings(context(), patch_of(R"({"application":{"language":"it"}})"));
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("at line 1"), std::string::npos) << saved.error();
  EXPECT_EQ(stored(), "not json");

  store(SettingsState{});
  const std::string before = stored();
  // The fault applies to the guarded settings read for as long as the scope lives. read_text() is
  // not affected, so the comparison at the end still sees the real file.
  testing::ReadFaultScope denied({.metadata = EACCES});
  auto denied_save = save_settings(context(), patch_of("{}"));
  ASSERT_FALSE(denied_save.ok());
  EXPECT_EQ(denied_save.error(), "Permission denied (os error 13)");
  EXPECT_EQ(stored(), before);
}

// ---- reset_settings

TEST_F(SettingsCommandsTest, ResetRestoresDefaultsAndAnnouncesTheResetFirst) {
  SettingsState custom;
  custom.application.theme = "dark";
  custom.workspace_layout.workspace_width = 100;  // invalid, and still overwritten
  store(custom);
  // This refusal takes no revision, which is why the reset below returns 1. It also marks the
  // difference between the two commands: a save needs valid stored settings, a reset only a file
  // that parses.
  ASSERT_FALSE(save_settings(context(), patch_of("{}")).ok());  // refused: the width is invalid
  focus_mode_->set_active(true);

  auto reset = reset_settings(context());
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(reset->revision, 1u);
  EXPECT_EQ(stored(), settings_file_text({}));
  EXPECT_FALSE(host_->launch_at_login);
  EXPECT_FALSE(focus_mode_->active());
  // The reset event comes before the general change event, and both carry the same snapshot that
  // the command returns.
  EXPECT_EQ(host_->event_names(),
            (std::vector<std::string>{std::string(kSettingsResetEvent),
                                      std::string(kSettingsChangedEvent)}));
  for (const auto& event : host_->events()) {
    EXPECT_EQ(json::write_compact(event.payload), json::to_compact(*reset));
  }
  // The stored theme was "dark" and the default is "system", so the theme steps run. The window
  // profile is applied last, and only a reset applies it.
  host_->run_posted();
  EXPECT_EQ(host_->calls,
            (std::vector<std::string>{"native stealth=0 icon=1", "resolve system",
                                      "backgrounds dark=1", "surfaces system dark=1",
                                      "profile pinned=0 focus=0 position=0 1168x660"}));

  // From the system theme there is no theme to refresh.
  host_->calls.clear();
  // A second reset finds the defaults already in place but still takes a revision and still
  // applies the native settings and the window profile.
  auto again = reset_settings(context());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->revision, 2u);
  host_->run_posted();
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"native stealth=0 icon=1",
                                                    "profile pinned=0 focus=0 position=0 1168x660"}));
}

TEST_F(SettingsCommandsTest, ResetChangesNothingWhenItCannotProceed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Both failures must come before the first lasting effect. Since a refused login item leaves the
  // file, the focus mode and the events untouched, the host has to be asked before any of those
  // are changed.
  const Case cases[] = {
      {"unparsable file", [&] { write_text(file(), "{"); }, "at line 1 column 2"},
      {"launch at login refuses",
       [&] {
         store(SettingsState{});
         host_->fail_launch_at_login = true;
       },
       "LOGIN_ITEM_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string before = stored();
    // Set to true in each row so that a reset that cleared the focus mode too early would be
    // noticed.
    focus_mode_->set_active(true);
    auto reset = reset_settings(context());
    ASSERT_FALSE(reset.ok());
    EXPECT_NE(reset.error().find(c.error), std::string::npos) << reset.error();
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(host_->launch_at_login);
    EXPECT_TRUE(focus_mode_->active());
    EXPECT_TRUE(host_->events().empty());
    EXPECT_EQ(host_->posted_count(), 0u);
  }
  focus_mode_->set_active(false);
}

// ---- The asynchronous commands

// Runs a command to its end on `runtime`.
Result<SettingsSnapshot> run(async::Runtime& runtime,
                             asio::awaitable<Result<SettingsSnapshot>> command) {
  // An asio::awaitable can only be moved, and its body does not start until it is awaited, so the
  // whole command runs within this call.
  return async::block_on(runtime, std::move(command), std::chrono::seconds(10));
}

TEST_F(SettingsCommandsTest, AsynchronousCommandsRunOnTheBlockingPool) {
  async::Runtime runtime({.async_threads = 2});
  // The asynchronous forms share the fixture's store, so the save takes revision 1 and the reset
  // 2. The refusal at the end shows that the error text of the blocking command arrives unchanged.
  auto saved =
      run(runtime, save_settings_state(context(), patch_of(R"({"rezadovi":{"workspacePinned":true}})")));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->workspace_layout.workspace_pinned);
  EXPECT_EQ(saved->revision, 1u);

  auto reset = run(runtime, reset_settings_state(context()));
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_FALSE(reset->workspace_layout.workspace_pinned);
  EXPECT_EQ(reset->revision, 2u);

  auto refused = run(runtime, save_settings_state(context(), patch_of(R"({"nope":{}})")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kUnknownSettingsSection);
}

TEST_F(SettingsCommandsTest, ConcurrentSavesEmitInRevisionOrder) {
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads start. The sum t + i
    // alternates the pinned flag, so consecutive saves of a thread write different values.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        const std::string patch = R"({"rezadovi":{"workspacePinned":)" +
                                  std::string((t + i) % 2 ? "true" : "false") + "}}";
        EXPECT_TRUE(save_settings(context(), patch_of(patch)).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with five saves each give 20 events.
  const auto events = host_->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kSavesEach));
  for (std::size_t i = 0; i < events.size(); ++i) {
    // This holds only if taking a revision and emitting its event form one step that no other save
    // can enter. If revision 7 were emitted before 6, events[5] would carry 7 instead of 6.
    EXPECT_EQ(events[i].payload["revision"].get<std::uint64_t>(), i + 1);
  }
  // The file left by the last save must still be a complete document, not a mixture of two writes.
  EXPECT_TRUE(read_settings_at(file()).ok());
}

// ---- The launch-time load

TEST_F(SettingsCommandsTest, LaunchLoadPreservesAnUnusableFileAndStartsFromDefaults) {
  // load_settings_state refuses these same two texts and leaves the file in place. At launch the
  // text is kept in a copy beside the file instead, and the program goes on with defaults.
  const std::string cases[] = {
      "{",
      R"({"application":{},"rezadovi":{"workspaceWidth":100},"shortcuts":{}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Every row gets its own directory, so neither a copy nor the defaults written by one row can
    // affect the next.
    TempDirectory dir;
    const Path path = settings_file_path(dir.path());
    write_text(path, text);
    auto loaded = settings_storage::load_for_launch(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded->preserved_copy.has_value());
    const Path copy = *loaded->preserved_copy;
    EXPECT_EQ(copy.parent_path(), dir.path());
    EXPECT_TRUE(is_invalid_copy_name(copy.filename().string())) << copy;
    EXPECT_EQ(read_text(copy), text);
    EXPECT_EQ(read_text(path), settings_file_text({}));
    EXPECT_EQ(settings_file_text(loaded->settings), settings_file_text({}));
  }
}

// Things at the place of settings.json that the guarded read refuses unread, each made by `make`
// in an empty data directory, with the kind of file the launch-time load must move aside and the
// text the commands answer.
struct RefusedFile {
  const char* name;
  std::function<void(const Path& file)> make;
  // The type of the entry itself: a link counts as a link, whatever it points to.
  std::filesystem::file_type type;
  std::string error;
};

std::vector<RefusedFile> refused_files() {
  using std::filesystem::file_type;
  // This document loads when it is a plain file of normal size, so the rows built on it can only
  // be refused for their kind or size. The lambdas capture it by value because they are called
  // after this function has returned.
  const std::string good = R"({"application":{"theme":"dark"},"rezadovi":{},"shortcuts":{}})";
  return {
      {"named pipe", [](const Path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       file_type::fifo, std::string(kFileNotRegular)},
      {"link to /dev/zero",
       [](const Path& file) { std::filesystem::create_symlink("/dev/zero", file); },
       file_type::symlink, std::string(kFileIsSymbolicLink)},
      // Parsable and valid, but over the limit: it is not read at all.
      {"file over the limit",
       [good](const Path& file) { write_text(file, good + std::string(kSettingsFileLimit, ' ')); },
       file_type::regular, std::string(kFileTooLarge) + std::to_string(kSettingsFileLimit) + " bytes"},
      {"link to a good document",
       [good](const Path& file) {
         write_text(file.parent_path() / "elsewhere.json", good);
         std::filesystem::create_symlink("elsewhere.json", file);
       },
       file_type::symlink, std::string(kFileIsSymbolicLink)},
      {"folder", [](const Path& file) { std::filesystem::create_directory(file); },
       file_type::directory, "Is a directory (os error 21)"},
  };
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SettingsCommandsTest, LaunchLoadMovesARefusedFileAsideUnreadAndStartsFromDefaults) {
  for (const RefusedFile& c : refused_files()) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    const Path path = settings_file_path(dir.path());
    c.make(path);
    // symlink_status looks at the link and not its target, so /dev/zero is never examined in its
    // place.
    const auto before = std::filesystem::symlink_status(path);
    // The size is taken only for a regular file, since file_size fails for a pipe or a folder.
    // read_symlink below is limited to links for the same reason.
    const std::uintmax_t size =
        c.type == std::filesystem::file_type::regular ? std::filesystem::file_size(path) : 0;
    const Path target =
        c.type == std::filesystem::file_type::symlink ? std::filesystem::read_symlink(path) : Path();
    // What lies beside settings.json, such as "elsewhere.json" in the link row. These names must
    // still be there after the load.
    const std::vector<std::string> others = [&] {
      auto names = names_in(dir.path());
      names.erase(std::find(names.begin(), names.end(), "settings.json"));
      return names;
    }();

    // In a child: before the guard, a named pipe blocked the load for ever and /dev/zero fed it
    // without end.
    if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forks from a process that runs threads";
    const std::string outcome = test_support::run_in_child([&] {
      auto loaded = settings_storage::load_for_launch(path);
      if (!loaded.ok()) return "error: " + loaded.error();
      // All returns of the lambda must have the same type for it to be deduced, so the plain
      // literals are wrapped in std::string.
      if (!loaded->preserved_copy) return std::string("nothing preserved");
      if (settings_file_text(loaded->settings) != settings_file_text({})) {
        return std::string("not the defaults");
      }
      return "preserved " + loaded->preserved_copy->string();
    });
    // Any other outcome holds no path to inspect, so the failure is recorded and the remaining
    // kinds of file are still tried.
    if (!outcome.starts_with("preserved " + dir.path().string() + "/")) {
      ADD_FAILURE() << outcome;
      continue;
    }
    // The child's objects are gone with its process, but its changes to the directory remain. The
    // path is recovered from the text after "preserved " and the files are checked here.
    const Path aside(outcome.substr(std::string_view("preserved ").size()));
    EXPECT_TRUE(is_invalid_copy_name(aside.filename().string())) << aside;

    // Moved as it was: the same kind of file, a link with its target, every byte of a big file.
    EXPECT_EQ(std::filesystem::symlink_status(aside).type(), c.type);
    EXPECT_EQ(std::filesystem::symlink_status(aside).permissions(), before.permissions());
    if (c.type == std::filesystem::file_type::symlink) {
      EXPECT_EQ(std::filesystem::read_symlink(aside), target);
    }
    if (c.type == std::filesystem::file_type::regular) {
      EXPECT_EQ(std::filesystem::file_size(aside), size);
    }
    // The defaults must land in a new regular file. Writing through a link would have changed its
    // target instead.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(read_text(path), settings_file_text({}));
    // Exactly one name may be added, that of the moved file, so a temporary file left behind would
    // fail the comparison.
    std::vector<std::string> expected = others;
    expected.push_back("settings.json");
    expected.push_back(aside.filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
  }
}

TEST_F(SettingsCommandsTest, CommandsAnswerARefusedFileWithAnErrorAndLeaveIt) {
  const SettingsPatch patch = patch_of(R"({"application":{"theme":"dark"}})");
  for (const RefusedFile& c : refused_files()) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    c.make(settings_file_path(dir.path()));
    const std::vector<std::string> names = names_in(dir.path());
    // The store is new for each directory, while the host and focus mode belong to the fixture.
    // The child works on its own copy of them, so nothing it does there reaches the parent.
    const SettingsContext refused{std::make_shared<SettingsStore>(dir.path()), host_, focus_mode_};

    // A forked child has only the thread that called fork, so a lock held by another thread at
    // that moment would never be released in it.
    if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forks from a process that runs threads";
    const std::string outcome = test_support::run_in_child([&] {
      std::string answers;
      auto answer = [&](const Result<SettingsSnapshot>& result) {
        answers += result.ok() ? std::string("ok") : result.error();
        answers += '\n';
      };
      answer(load_settings_state(refused));
      answer(save_settings(refused, patch));
      answer(reset_settings(refused));
      return answers;
    });
    // Load, save and reset give the same error in turn, one per line. Even a reset, which would
    // overwrite the settings anyway, does not replace a file that it may not read.
    EXPECT_EQ(outcome, c.error + "\n" + c.error + "\n" + c.error + "\n");
    // Unlike the launch-time load, the commands move nothing aside: the entry keeps its place and
    // kind, and no copy appears.
    EXPECT_EQ(std::filesystem::symlink_status(settings_file_path(dir.path())).type(), c.type);
    EXPECT_EQ(names_in(dir.path()), names);
  }
}

TEST_F(SettingsCommandsTest, LaunchLoadUsesAGoodFileAsItIs) {
  const std::string text = R"({"application":{"showInDock":false},"rezadovi":{},"shortcuts":{}})";
  write_text(file(), text);
  auto loaded = settings_storage::load_for_launch(file());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->preserved_copy.has_value());
  // The file uses the key showInDock, which is read as the opposite of stealth mode: false becomes
  // true.
  EXPECT_EQ(loaded->settings.application.stealth_mode, true);
  // A layout without a version is read as version 1 and stays so, because the step to version 3
  // belongs to saving. The file is not rewritten either.
  EXPECT_EQ(loaded->settings.workspace_layout.workspace_layout_version, 1);
  EXPECT_EQ(stored(), text);
  EXPECT_EQ(files(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsCommandsTest, LaunchLoadWritesDefaultsWhenTheFileIsAbsent) {
  // Neither "new" nor "data" exists yet, so the load has to create the folders before it can write
  // the defaults.
  const Path nested = dir_.path() / "new" / "data" / "settings.json";
  auto loaded = settings_storage::load_for_launch(nested);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->preserved_copy.has_value());
  EXPECT_EQ(read_text(nested), settings_file_text({}));
}

TEST_F(SettingsCommandsTest, LaunchLoadNeverReplacesAFileItCannotRead) {
  const std::string text = R"({"application":{"theme":"dark"},"rezadovi":{},"shortcuts":{}})";
  // The error is injected once at the metadata step and twice at the read itself. A read error
  // says nothing about the contents, and the text here is valid, so moving it aside or writing
  // defaults would discard good settings. The load must fail instead.
  const testing::ReadFaults cases[] = {{.metadata = EACCES}, {.read = EACCES}, {.read = EIO}};
  for (const auto& faults : cases) {
    write_text(file(), text);
    testing::ReadFaultScope scope(faults);
    auto loaded = settings_storage::load_for_launch(file());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("(os error"), std::string::npos) << loaded.error();
    EXPECT_EQ(stored(), text);
    // No preserved copy may appear either, which sets a failed read apart from a file that was
    // read and found unusable.
    EXPECT_EQ(files(), std::vector<std::string>{"settings.json"});
  }
}

}  // namespace
}  // namespace kestro::settings
