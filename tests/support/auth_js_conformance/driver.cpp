// Starts the fake account platform, prepares an account, and runs the auth service's own
// JavaScript client against it (conformance.mjs, with the pinned @supabase/auth-js installed
// next to it). Passes when every step of the client passed and the fake saw each request.
//
//   auth_js_conformance_driver <folder with conformance.mjs and node_modules>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_account_platform.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

extern char** environ;

namespace {

using kestro::test_support::FakeAccountPlatform;

// Runs the script to its end and returns its exit code. A node that cannot be started, or one
// ended by a signal, counts as 1, so the caller needs to test for 0 only.
int run_node(const std::filesystem::path& folder, const std::vector<std::string>& extra_env) {
  // The given variables replace any of the same name (NODE_EXTRA_CA_CERTS may be set already).
  std::vector<std::string> env = extra_env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    // The "=" makes the comparison cover the whole name: a variable NODE_EXTRA is not taken for
    // NODE_EXTRA_CA_CERTS and is passed on.
    for (const std::string& given : extra_env) replaced = replaced || given.starts_with(std::string(name) + "=");
    if (!replaced) env.emplace_back(item);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, so `env` must not change from here until the
  // process has been started. The list must end with a null pointer.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string node = "node";
  std::string script = (folder / "conformance.mjs").string();
  char* argv[] = {node.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "could not start node\n");
    return 1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <conformance folder>\n", argv[0]);
    return 2;
  }
  FakeAccountPlatform platform;
  auto user = platform.add_user("conformance@example.com");
  const std::string refresh = platform.issue_refresh_token(user);
  // Without a user for the provider, the authorize route answers 400 and the PKCE steps cannot
  // begin.
  platform.set_provider_user("google", user);
  // The same code is handed to the script as KESTRO_FAKE_OTP, so the two must be changed together.
  platform.set_otp_code(user.email, "246813");

  // The folder must last until node has ended, because node reads the certificate from it.
  // run_node() waits for the process, so this scope is long enough.
  kestro::test_support::TempFolder folder;
  const auto ca = folder.path() / "ca.pem";
  kestro::test_support::write_text(ca, kestro::test_support::test_pki().ca_pem);

  const int status = run_node(argv[1], {"KESTRO_FAKE_ORIGIN=" + platform.origin(),
                                        "KESTRO_FAKE_KEY=" + platform.publishable_key(),
                                        "KESTRO_FAKE_REFRESH_TOKEN=" + refresh, "KESTRO_FAKE_EMAIL=" + user.email,
                                        "KESTRO_FAKE_OTP=246813", "NODE_EXTRA_CA_CERTS=" + ca.string()});
  // A failed client keeps its own exit code. The requests are checked only after a success, to
  // catch a client that passed without calling the service.
  if (status != 0) return status;

  bool saw_all = true;
  for (const char* target : {"/auth/v1/token?grant_type=refresh_token", "/auth/v1/verify",
                             "/auth/v1/token?grant_type=pkce", "/auth/v1/user", "/auth/v1/logout?scope=local"}) {
    bool seen = false;
    // Targets are compared by their beginning, so further query parameters after the listed ones
    // do not matter.
    for (const auto& request : platform.requests()) seen = seen || request.target.starts_with(target);
    if (!seen) {
      std::fprintf(stderr, "the fake saw no request to %s\n", target);
      saw_all = false;
    }
  }
  return saw_all ? 0 : 1;
}
