// A real browser at the loopback callback server: headless Chromium opens the callback address,
// gets the 303 to the result page and follows it; the server must see exactly one callback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "base/async/task.h"
#include "src/account/browser_callback.h"
#include "tests/support/temp_folder.h"

// POSIX leaves the declaration of environ to the program; it is passed on so that Chromium
// inherits the test's environment.
extern char** environ;

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;

// Searches PATH from left to right and returns the first executable named chromium with its
// folder, because posix_spawn, unlike posix_spawnp, does not search PATH. An unset PATH counts as
// not found.
std::optional<std::string> chromium_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string rest = path;
  while (!rest.empty()) {
    // Without a colon, find gives npos and substr takes the whole rest, which is the last folder;
    // the loop then stops. "/usr/bin:/bin" is tried as "/usr/bin", then "/bin".
    const auto colon = rest.find(':');
    const std::string folder = rest.substr(0, colon);
    const auto candidate = std::filesystem::path(folder) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}

// The counter is atomic because a runtime thread raises it while the test thread reads it.
asio::awaitable<Status> count_callback(std::shared_ptr<std::atomic<int>> seen, url::Url) {
  ++*seen;
  co_return Status{};
}

TEST(RealBrowser, FollowsTheRedirectAndTheServerSeesOneCallback) {
  const auto chromium = chromium_path();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";

  // No manual timers here: the browser runs in real time.
  async::Runtime runtime(async::RuntimeOptions{.async_threads = 2});
  async::TaskScope connections(runtime, "callback connections");
  PlatformConfig config;
  config.auth_redirect_uri = "kestro://auth/callback";
  // Port 0 lets the kernel choose a free port; the address opened below comes from loopback_url().
  const std::uint16_t any_free_port[] = {0};
  auto server = BrowserCallback::prepare(config, runtime.executor(), any_free_port);
  ASSERT_TRUE(server.ok()) << server.error();
  auto seen = std::make_shared<std::atomic<int>>(0);
  std::function<asio::awaitable<Status>(url::Url)> handler = [seen](url::Url callback) {
    return count_callback(seen, std::move(callback));
  };
  auto serving = async::spawn_joinable(runtime, serve(*server, handler, connections));

  // A fresh profile for each run, declared before the browser starts so that the folder is still
  // there until the process has been reaped.
  test_support::TempFolder profile;
  std::vector<std::string> args = {*chromium,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   // Every name but the loopback fails to resolve: nothing leaves the machine.
                                   "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                   "--user-data-dir=" + (profile.path() / "profile").string(),
                                   "--dump-dom",
                                   (*server)->loopback_url() + "?code=from-the-browser"};
  // The pointers refer to the strings in args, which must not change or go away before the spawn.
  // The list has to end in a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Sends the browser's output, including the page printed by --dump-dom, to /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Allows 120 s, as the browser has to start first. The result is checked only after the kill and
  // waitpid below: a failing ASSERT returns at once and would leave Chromium running.
  auto result = async::block_on(runtime, serving.join(), 120s);
  // Chromium has followed the redirect (or is about to); it is not needed any more.
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value()) << "no callback reached the server";
  EXPECT_TRUE((*result)->ok());
  // Following the redirect or asking for anything else must not count as a second callback.
  EXPECT_EQ(seen->load(), 1);
}

}  // namespace
}  // namespace kestro::platform
