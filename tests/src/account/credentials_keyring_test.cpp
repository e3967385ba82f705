// The credential store's suite against the Secret Service of the session this runner is started
// in (run-with-keyring gives it a private one). What the store wrote is checked with secret-tool,
// a client of the Secret Service that shares no code with the store.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/src/account/credential_store_suite.h"

extern char** environ;

namespace kestro::platform::testing {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a program with an argument vector and collects its standard output.
Outcome run(std::vector<std::string> args) {
  Outcome result;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipe_fds[0]);
  return result;
}

std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  Outcome lookup = run({"secret-tool", "lookup", "service", service, "account", account});
  // secret-tool exits with 1 and prints nothing when no item matches.
  if (lookup.status != 0 || lookup.out.empty()) return std::nullopt;
  return lookup.out;
}

}  // namespace

std::vector<SecretStorageUnderTest> storages_under_test() {
  return {{"SecretService", [] { return secret_service(); }, secret_tool_lookup}};
}

namespace {

TEST(PrivateKeyring, TheRunnerTalksToAPrivateSecretService) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_NE(std::string(home).find("kestro-keyring-"), std::string::npos)
      << "run this runner through run-with-keyring: it writes to the session's keyring";
  // A client independent of the store writes, and the store reads it back.
  Outcome store = run({"sh", "-c", "printf 'from-secret-tool' | secret-tool store --label=check service "
                               "app.kestro.desktop.test-independent account refresh-token"});
  ASSERT_EQ(store.status, 0);
  const SystemCredentials credentials("app.kestro.desktop.test-independent", secret_service());
  auto read = credentials.read(kRefreshTokenRecord);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value_or("<none>"), "from-secret-tool");
  EXPECT_TRUE(credentials.remove(kRefreshTokenRecord).ok());
  EXPECT_FALSE(secret_tool_lookup("app.kestro.desktop.test-independent", "refresh-token").has_value());
}

}  // namespace
}  // namespace kestro::platform::testing
