// A sign-out killed between any two of its steps: the next start ends signed out, with no
// credential left, once the server has ended the session or, when the server did not, once the
// sign-out marker was written. Killed earlier, the account is still signed in, as it was. The sign-out runs in a child
// process (this test program started again, running only SignOutCrashChild) that kills itself
// with SIGKILL after the chosen step; its credentials are files, which outlive it as the system's
// secret storage would.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/platform/sign_out.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/platform/sign_out_fakes.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

extern char** environ;

namespace kestro::platform::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "KESTRO_SIGN_OUT_CRASH_CHILD";

struct Setting {
  std::filesystem::path data;
  std::filesystem::path secrets;
  std::string origin;
  std::string key;
  std::filesystem::path ca;
  std::string step;
};

// The store a run of the application builds: its configuration names the fake platform, its
// secrets are files, and its start-up has recorded where the sign-out marker lives.
std::shared_ptr<PlatformStore> store_for(const Setting& setting, async::Runtime& runtime) {
  std::ifstream ca_file(setting.ca);
  PlatformStoreOptions options;
  options.secrets = std::make_shared<FileSecrets>(setting.secrets);
  options.http.trusted_ca_pem = std::string(std::istreambuf_iterator<char>(ca_file), {});
  options.runtime = &runtime;
  options.load_config = fake_platform_config(setting.origin, setting.key);
  auto store = *PlatformStore::create(std::move(options));
  const auto marker = setting.data / kSignedOutMarker;
  if (std::filesystem::exists(std::filesystem::symlink_status(marker))) store->set_sign_out_pending();
  store->remember_sign_out_marker(marker);
  return store;
}

// The child: signs out and dies right after the chosen step.
TEST(SignOutCrashChild, SignsOutAndDiesAfterTheChosenStep) {
  const char* variable = std::getenv(kChildVariable);
  if (variable == nullptr) GTEST_SKIP() << "run by SignOutCrash only";
  const json::Value given = *json::parse(variable);
  const Setting setting{given["data"].get<std::string>(), given["secrets"].get<std::string>(),
                        given["origin"].get<std::string>(), given["key"].get<std::string>(),
                        given["ca"].get<std::string>(), given["step"].get<std::string>()};
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  auto store = store_for(setting, runtime);
  auto cell = std::make_shared<PlatformStoreCell>();
  cell->set(store);
  PlatformContext context = context_for(cell, setting.data, std::make_shared<EventWindows>());
  SignOutSteps die_after = [&setting](std::string_view step) {
    if (step == setting.step) ::kill(::getpid(), SIGKILL);
  };
  auto reply = async::block_on(runtime, account_logout(context, die_after), 120s);
  ASSERT_TRUE(reply.ok()) << reply.error();
}

// Runs the child for `setting`; how it ended ("killed", "finished" or what went wrong).
std::string run_child(const Setting& setting) {
  const json::Value given{{"data", setting.data.string()}, {"secrets", setting.secrets.string()},
                          {"origin", setting.origin},      {"key", setting.key},
                          {"ca", setting.ca.string()},     {"step", setting.step}};
  const std::string variable = std::string(kChildVariable) + "=" + json::write_compact(given);
  std::vector<std::string> environment{variable};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SignOutCrashChild.*";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return "could not start";
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "lost";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "finished";
  return "failed with status " + std::to_string(status);
}

TEST(SignOutCrash, TheNextStartEndsSignedOutOnceTheServerEndedTheSessionOrTheMarkerWasWritten) {
#ifdef __SANITIZE_THREAD__
  // Crash safety, in children that die after each step: the sign-out's threading is checked by
  // the SignOut tests here, and this takes most of a minute under ThreadSanitizer. The
  // AddressSanitizer runner runs it.
  GTEST_SKIP() << "crash safety is checked in the AddressSanitizer runner";
#endif
  test_support::FakeAccountPlatform platform;
  test_support::TempFolder folder;
  const auto ca = folder.path() / "ca.pem";
  test_support::write_text(ca, test_support::test_pki().ca_pem);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};

  struct Case {
    const char* step;
    bool server_refuses;   // the server did not end the session: only the marker signs the next start out
    bool signed_in_after;  // before the server call (or the marker, when the server refused) the account stays
    bool reaches_server;
  };
  const char* const steps[] = {"work_stopped", "generation", "account_work", "session_lock", "server",
                               "session_cleared", "marker", "credentials", "marker_cleared", "files",
                               "callback_task", "startup_account", "event"};
  std::vector<Case> cases;
  bool before_server = true;
  bool before_marker = true;
  for (const char* step : steps) {
    if (std::string_view(step) == "server") before_server = false;
    if (std::string_view(step) == "marker") before_marker = false;
    cases.push_back({step, false, before_server, !before_server});
    cases.push_back({step, true, before_marker, !before_server});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.server_refuses ? " (the server refused)" : ""));
    const auto run_folder = folder.path() / (std::string(c.step) + (c.server_refuses ? "-refused" : ""));
    const Setting setting{run_folder / "data", run_folder / "secrets", platform.origin(), platform.publishable_key(),
                          ca, c.step};
    std::filesystem::create_directories(setting.data);
    auto user = platform.add_user(run_folder.filename().string() + "@example.com");
    {
      auto store = store_for(setting, runtime);
      // Written as another client of the Secret Service would (the store's own is for its sequence).
      auto credentials = store->load_config()->credentials(store->secrets());
      ASSERT_TRUE(credentials.write_verified(kRefreshTokenRecord, platform.issue_refresh_token(user)).ok());
      ASSERT_TRUE(credentials.write_verified(kLocalHistoryOwnerRecord, user.id).ok());
    }
    test_support::write_text(setting.data / kAccountCacheFile, "{}");
    test_support::write_text(setting.data / kLoginProviderFile, "{}");

    if (c.server_refuses && c.reaches_server) {
      platform.fail_next("POST", "/auth/v1/logout", test_support::Reply::json(503, "{}"));
    }
    ASSERT_EQ(run_child(setting), "killed");

    // The next start: the marker makes the sign-out pending and it is resumed; then the start-up
    // account request asks for a token.
    auto store = store_for(setting, runtime);
    auto config = *store->load_config();
    if (store->sign_out_pending()) {
      ASSERT_TRUE(async::block_on(runtime, resume_sign_out(store, config), 120s).ok());
    }
    auto token = async::block_on(runtime, access_token(store, config), 120s);
    FileSecrets left(setting.secrets);
    if (c.signed_in_after) {
      EXPECT_TRUE(token.ok()) << token.error();
      continue;
    }
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), kAuthRequired);
    EXPECT_EQ(left.items(), std::vector<std::string>{}) << "no credential is left";
    EXPECT_FALSE(std::filesystem::exists(setting.data / kSignedOutMarker));
    EXPECT_FALSE(store->sign_out_pending());
  }
}

}  // namespace
}  // namespace kestro::platform::testing
