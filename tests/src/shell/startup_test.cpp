// Start-up: the special process roles of the real executable, and the application object that
// start-up builds (on the fake desktop).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>
#include <gtest/gtest.h>

#include "base/async/runtime.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "src/deployment/deployment.h"
#include "src/appconfig/window_permissions.h"
#include "src/shell/application.h"
#include "src/shell/shell.h"
#include "src/ai/byok_store.h"
#include "src/capture_answers/autopilot_store.h"
#include "src/capture_answers/pdf_text.h"
#include "src/capture_answers/pdf_text_worker.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/context/context_presets_store.h"
#include "src/context/picked_files.h"
#include "src/updater/pending_update.h"
#include "src/account/platform_store.h"
#include "src/storage/sessions/sessions_store.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/startup_steps.h"
#include "src/voice/demo/demo_store.h"
#include "src/voice/session/voice_store.h"
#include "src/windows/onboarding_store.h"
#include "src/windows/store_review.h"
#include "src/windows/workspace_menus.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/support/eventually.h"
#include "tests/support/pdf_fixtures.h"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace kestro::app {
namespace {

namespace fs = std::filesystem;

// A private folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestro-startup-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the string must be writable and holds the
    // real name afterwards. If it fails, the path is empty.
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    // Takes the error so that a failed removal cannot throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The application's executable, built beside this test runner.
fs::path executable() { return fs::read_symlink("/proc/self/exe").parent_path() / "kestro"; }

// The initial values also stand for a process that could not be started. One that was killed by a
// signal has exited false and status -1 too, so tests assert exited before they trust the status.
struct Exit {
  bool exited = false;
  int status = -1;
  std::string stderr_text;
};

// Runs the executable with `args` in an environment with no display and with its own home,
// runtime and data folders under `home`, plus `extra` variables; at most 20 seconds.
Exit run_executable(const std::vector<std::string>& args, const fs::path& home,
                    const std::vector<std::string>& extra = {}) {
  auto dropped = [](const std::string& entry) {
    // Everything that could reach the developer's desktop or folders is dropped. The crash
    // reporter variable goes as well, because it alone would put the executable into its reporter
    // role.
    for (const char* prefix : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_", "_CRASH_REPORTER_SERVER="}) {
      if (entry.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  for (const char* dir : {"runtime", "data", "config", "cache"}) fs::create_directories(home / dir);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  // Added after the filter, so a test can set a variable that is dropped from the inherited
  // environment, as the crash reporter test does.
  for (const auto& e : extra) env.push_back(e);

  std::vector<std::string> argv{executable().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // These arrays point into the strings of argv and env, so neither may change until the process
  // has been spawned. Each list ends with a null pointer, as exec requires.
  std::vector<char*> argv_c, env_c;
  for (auto& a : argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made by dup2 loses
  // the flag, so the child holds the pipe only as its stderr.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its writing end, or the read below would never report end of output
  // after the child has gone.
  close(pipe_fds[1]);
  Exit result;
  if (spawned != 0) {
    close(pipe_fds[0]);
    return result;
  }
  // A guard against a hang, not a measure: a worker on a loaded machine may take many times its
  // few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  char buffer[4096];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Wakes every 100 ms even without output, so a silent child still runs into the deadline.
    const int ready = poll(&p, 1, 100);
    if (ready > 0) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        result.stderr_text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      break;  // end of output: the process is ending
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // After the kill, waitpid below returns promptly and the result says that the process did
      // not exit by itself.
      kill(pid, SIGKILL);
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  // Reaps the child in every case, so no zombie is left and the status is final.
  waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

// Every file below `dir`.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> found;
  // Folders are walked but not reported: run_executable makes four empty ones itself, and these
  // must not count as something the program wrote.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) found.push_back(entry.path().string());
  }
  return found;
}

class ProcessRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so no role test tries to start a
    // missing file.
    if (!fs::exists(executable())) GTEST_SKIP() << "the executable is not built: " << executable();
  }
  TempDir home;
};

TEST_F(ProcessRoles, TheOcrWarmupWorkerEndsBeforeAnythingElseStarts) {
  const Exit exit = run_executable({"--kestro-ocr-warmup-worker"}, home.path());
  ASSERT_TRUE(exit.exited);
  // One recognition of the warm-up sample, then a quiet exit.
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.stderr_text, "");
  // No single-instance lock or socket, no settings, nothing written anywhere.
  EXPECT_EQ(files_below(home.path()), std::vector<std::string>{});
}

TEST_F(ProcessRoles, AFailedOcrWarmupEndsTheWorkerWithItsReason) {
  // Without the recognizer's language data the warm-up cannot run.
  const Exit exit = run_executable({"--kestro-ocr-warmup-worker"}, home.path(),
                                   {"TESSDATA_PREFIX=" + (home.path() / "no-language-data").string()});
  ASSERT_TRUE(exit.exited);
  // Unlike the successful run, a failure has status 1 and exactly one line on stderr, compared in
  // full.
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.stderr_text, "OCR warm-up worker failed: Could not load the text recognition data for eng+rus\n");
}

TEST_F(ProcessRoles, ThePdfProbeWorkerAnswersByItsStatusBeforeAnythingElseStarts) {
  // The documents live outside the home folder, so the final check that nothing was written there
  // is not upset by them.
  TempDir documents;
  const fs::path text = documents.path() / "text.pdf";
  ASSERT_TRUE(kestro::test_support::pdf_from_postscript(text, "72 720 moveto (Quarterly results) show showpage\n"));
  // 0: the PDF has text; 1: it has none, or is no PDF (the PostScript source), or is missing.
  const std::pair<fs::path, int> cases[] = {
      {text, 0}, {documents.path() / "text.ps", 1}, {documents.path() / "missing.pdf", 1}};
  for (const auto& [pdf, status] : cases) {
    // The answer travels only in the exit status; stderr stays empty even for a file that is no
    // PDF or does not exist.
    const Exit exit = run_executable({"--kestro-pdf-probe-worker", pdf.string()}, home.path());
    ASSERT_TRUE(exit.exited) << pdf;
    EXPECT_EQ(exit.status, status) << pdf;
    EXPECT_EQ(exit.stderr_text, "") << pdf;
  }
  EXPECT_EQ(files_below(home.path()), std::vector<std::string>{});
}

// The PDF text of answers, read by the executable in its worker role: the text this process reads.
TEST_F(ProcessRoles, ThePdfTextWorkerHandsOverTheTextBeforeAnythingElseStarts) {
  TempDir documents;
  const fs::path text = documents.path() / "text.pdf";
  ASSERT_TRUE(kestro::test_support::pdf_from_postscript(
      text, "72 720 moveto (Quarterly results) show showpage 72 720 moveto (Outlook) show showpage\n"));
  // The worker is described by the program to start and the time it may take, here the same 90
  // seconds as the guard in run_executable.
  const capture_answers::PdfTextWorker worker{executable(), std::chrono::seconds(90)};
  // Reading the file in this process gives the reference text. It must have a value, or two
  // failures would compare as equal.
  const std::optional<std::string> read = capture_answers::pdf::extract_text(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(capture_answers::pdf_text_in_worker(text, worker), read);
  // A file that yields no text comes back as an empty optional, not as an empty string.
  EXPECT_EQ(capture_answers::pdf_text_in_worker(documents.path() / "text.ps", worker), std::nullopt);
}

TEST_F(ProcessRoles, TheWorkerSwitchAmongOtherArgumentsStartsTheApplication) {
  // The switch selects the worker only when it is the sole argument: in the first list it comes
  // second, in the second list it is repeated.
  for (const auto& args : {std::vector<std::string>{"kestro://billing/callback", "--kestro-ocr-warmup-worker"},
                           std::vector<std::string>{"--kestro-ocr-warmup-worker", "--kestro-ocr-warmup-worker"}}) {
    // No display here: the application itself starts, and fails to.
    const Exit exit = run_executable(args, home.path());
    ASSERT_TRUE(exit.exited);
    // Status 101 together with the fatal message shows that the application was started; the
    // worker would have ended with 0 or 1.
    EXPECT_EQ(exit.status, 101);
    EXPECT_EQ(exit.stderr_text.rfind("kestro: error while running Kestro: ", 0), 0u) << exit.stderr_text;
  }
}

TEST_F(ProcessRoles, TheCrashReporterRoleNeverBuildsTheApplication) {
  // A socket that cannot be made (its folder is missing, or it is not named as path:<path>): the
  // reporter reports that it cannot serve and ends with status 0.
  const std::string missing = "_CRASH_REPORTER_SERVER=path:" + (home.path() / "missing" / "ks-0123456789ab").string();
  // Each value is a whole NAME=value entry. The variable's mere presence selects the role, even
  // with nothing after the equals sign, and no arguments are needed.
  for (const char* value : {missing.c_str(), "_CRASH_REPORTER_SERVER="}) {
    const Exit exit = run_executable({}, home.path(), {value});
    ASSERT_TRUE(exit.exited) << value;
    EXPECT_EQ(exit.status, 0) << value;
    // The reporter may print its own complaint; only the application's fatal message is ruled out.
    EXPECT_EQ(exit.stderr_text.find("error while running Kestro"), std::string::npos);
    EXPECT_EQ(files_below(home.path()), std::vector<std::string>{});
  }
}

TEST_F(ProcessRoles, AnApplicationThatCannotBeBuiltEndsWithTheFatalMessage) {
  // No display: the toolkit cannot start.
  const Exit exit = run_executable({}, home.path());
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 101);
  EXPECT_EQ(exit.stderr_text.rfind("kestro: error while running Kestro: ", 0), 0u) << exit.stderr_text;
}

// ---- the application object

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // a comparison with 0700 also rules out those extra bits.
  return st.st_mode & 07777;
}

// Builds the application in this process on a fake desktop. A test calls build_application with
// launch() and keeps the result in app, so that TearDown can end it in the right order.
class BuiltApplication : public ::testing::Test {
 protected:
  Launch launch() {
    Launch launch;
    launch.args = {"kestro"};
    launch.backend = framework::fake::make_fake_backend(desktop);
    launch.instance_dir = instance.path();
    // Looks variables up in the fixture's map alone, so the real environment stays out of reach.
    // The returned pointer refers to a string in that map and lasts as long as the fixture.
    launch.environment = [this](const char* name) -> const char* {
      const auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    };
    return launch;
  }
  void TearDown() override {
    // Ends the application while the runtime, the desktop and the folders still exist, then runs
    // whatever its end has queued on the main loop.
    app.reset();
    framework::fake::pump();
  }

  // Declared first and so destroyed last: what the application started on it cannot outlive it.
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  TempDir instance;
  // The application's folders, away from the user's.
  TempDir home;
  // Must stay below home, whose path it reads when it is initialised.
  const std::map<std::string, std::string, std::less<>> environment = {
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CACHE_HOME", (home.path() / "cache").string()},
      {"HOME", (home.path() / "home").string()},
  };
  std::shared_ptr<framework::fake::FakeDesktop> desktop = std::make_shared<framework::fake::FakeDesktop>();
  std::shared_ptr<framework::App> app;
};

TEST_F(BuiltApplication, MakesItsDataAndCacheFoldersPrivateWhateverTheUmaskAndTheirFormerMode) {
  const fs::path data = home.path() / "data" / std::string(appconfig::deployment().identifier);
  const fs::path cache = home.path() / "cache" / std::string(appconfig::deployment().identifier);
  // An older version made the data folder with the default mode; the cache folder is missing.
  fs::create_directories(data);
  // 0755 lets others list and enter the folder, so the build has to tighten an existing folder and
  // not only create new ones properly.
  fs::permissions(data, static_cast<fs::perms>(0755));
  // Under this mask a folder made with the usual 0777 would get 0755, so the 0700 expected of the
  // cache folder cannot come from the umask. The mask belongs to the whole process and is put back
  // before any assertion can return.
  const mode_t previous = ::umask(022);
  auto built = build_application(launch(), runtime);
  ::umask(previous);
  ASSERT_TRUE(built.ok()) << built.error();
  app = *built;
  EXPECT_EQ(shell_of(*app).paths().data_directory, data);
  EXPECT_EQ(shell_of(*app).paths().cache_directory, cache);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(cache), 0700u);
}

TEST_F(BuiltApplication, RecordsItsTwoStartupStepsAndRegistersItsTenStateObjectsInOrder) {
  const std::size_t before = telemetry::startup_steps_taken().size();
  auto built = build_application(launch(), runtime);
  ASSERT_TRUE(built.ok()) << built.error();
  app = *built;

  const auto steps = telemetry::startup_steps_taken();
  // Only the steps added since the count was taken; earlier tests in this process have left their
  // own in the list.
  EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<std::ptrdiff_t>(before), steps.end()),
            (std::vector<std::string>{"builder", "crash_reporter"}));

  // The program's ten in their fixed order, then the shell that composes them (the add-ons' own
  // follow); setup registers the others.
  std::vector<std::string> registered;
  for (const std::type_index& type : app->state_types()) {
    int status = 0;
    // Turns the compiler's encoded type name into a readable one. The buffer comes from malloc,
    // hence the free below; on failure the encoded name is used.
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const std::string readable = status == 0 && name ? name : type.name();
    std::free(name);
    // The add-ons register state of their own under this namespace; leaving it out keeps the list
    // to the program's types.
    if (!readable.starts_with("kestro::framework::")) registered.push_back(readable);
  }
  EXPECT_EQ(registered, (std::vector<std::string>{
                            "kestro::updater::PendingUpdate", "kestro::storage::SessionsStore",
                            "kestro::settings::SettingsStore", "kestro::ai::ByokStore",
                            "kestro::context::ContextPresetsStore", "kestro::capture_answers::AutopilotStore",
                            "kestro::voice::VoiceStore", "kestro::windows::OnboardingStore",
                            "kestro::windows::StoreReviewStore", "kestro::context::PickedFiles",
                            "kestro::app::Shell"}));
  EXPECT_NE(app->try_state<ai::ByokStore>(), nullptr);
  EXPECT_NE(app->try_state<capture_answers::AutopilotStore>(), nullptr);
  // These four appear only once setup has run; the tests of setup expect the same types to be
  // present afterwards.
  EXPECT_EQ(app->try_state<platform::PlatformStore>(), nullptr);
  EXPECT_EQ(app->try_state<cloud_actions::CloudActionStore>(), nullptr);
  EXPECT_EQ(app->try_state<voice::DemoStore>(), nullptr);
  EXPECT_EQ(app->try_state<windows::WorkspaceMenus>(), nullptr);
}

TEST_F(BuiltApplication, RoutesTheProgramsCommandsAndLeavesOthersToTheFramework) {
  auto built = build_application(launch(), runtime);
  ASSERT_TRUE(built.ok()) << built.error();
  app = *built;
  framework::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main).ok());
  auto* page = desktop->window("main");
  // The page must exist before it can send: the window is created first, and its fake gives access
  // to the messages.
  page->send_ipc(framework::fake::FakeWindow::call("voice_demo_cancel", json::Value::object()));
  page->send_ipc(framework::fake::FakeWindow::call("App_status", json::Value::object()));
  framework::fake::pump();
  const auto responses = page->responses();
  ASSERT_EQ(responses.size(), 2u);
  // A null answer shows that the program's own handler took the command; the unknown name falls
  // through to the framework, which says that it was not found.
  EXPECT_EQ(responses[0].body, "null");
  EXPECT_EQ(json::Value::parse(responses[1].body), "command App_status not found");
}

TEST_F(BuiltApplication, EveryFrameworkCommandAWindowIsGrantedIsOneTheFrameworkAnswers) {
  auto built = build_application(launch(), runtime);
  ASSERT_TRUE(built.ok()) << built.error();
  app = *built;
  auto authority = appconfig::build_runtime_authority();
  ASSERT_TRUE(authority.ok()) << authority.error();
  for (const char* label : {"main", "settings", "about"}) {
    // Adds the window's label to each failure, since the same checks run for three windows.
    SCOPED_TRACE(label);
    framework::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(app->create_window(config).ok());
    auto* page = desktop->window(label);
    std::vector<std::string> granted;
    for (const auto& [key, entries] : (*authority)->grants().grants()) {
      // The grants cover all windows, so each command is looked up again for this label and kept
      // only if this window may use it.
      if ((*authority)->find_grant(label, key) != nullptr) granted.push_back(key);
    }
    // Without this, a window with no grants would pass with nothing checked.
    ASSERT_FALSE(granted.empty());
    // Closing would end the window under test; the framework's own tests cover it.
    std::erase(granted, "plugin:window|close");
    // The arguments are empty, so a command may well answer with an error about them. That is fine
    // here: only the answer that no such command exists counts as a failure.
    for (const std::string& key : granted) page->send_ipc(framework::fake::FakeWindow::call(key, json::Value::object()));
    // Some answers may come later than the first pump, so the loop is pumped again until as many
    // answers as calls are there.
    EXPECT_TRUE(test_support::eventually([&] {
      framework::fake::pump();
      return page->responses().size() >= granted.size();
    }));
    const auto responses = page->responses();
    // Equal counts rule out a command that was answered twice and make the shared index below
    // valid for both lists.
    ASSERT_EQ(responses.size(), granted.size());
    for (std::size_t i = 0; i < granted.size(); ++i) {
      EXPECT_NE(responses[i].body, json::Value("command " + granted[i] + " not found").dump()) << granted[i];
    }
  }
}

TEST_F(BuiltApplication, AFailedBuildEndsWithTheFatalMessageAndStatus101) {
  // Makes the fake desktop refuse to start, which stands in for a toolkit without a display.
  desktop->fail_start = true;
  ::testing::internal::CaptureStderr();
  // Runs the whole road in this process: the failed build must come back as a return value and not
  // end the test runner.
  const int status = run_application(launch());
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  // The same beginning that the real executable prints when it has no display; the reason after it
  // is left open.
  EXPECT_EQ(text.rfind("kestro: error while running Kestro: ", 0), 0u) << text;
}

}  // namespace
}  // namespace kestro::app
