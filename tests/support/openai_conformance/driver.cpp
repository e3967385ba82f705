// Serves the fake vendor's streamed chat completion and runs the vendor's own JavaScript client
// against it (conformance.mjs, with the pinned openai package installed next to it). Passes when
// the client read the text, the finish reason and the usage the transport's tests expect.
//
//   openai_conformance_driver <folder with conformance.mjs and node_modules>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "tests/support/fake_vendor_streams.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_pki.h"

extern char** environ;

namespace {

using namespace kestro;

// Runs node on the script with `origin`, the certificate authority trusted; its standard output.
std::string run_client(const std::filesystem::path& folder, const std::string& origin, const std::string& ca_file) {
  // The new entry goes in first and an inherited one of the same name is skipped below, so the
  // child sees a single value.
  std::vector<std::string> env{"NODE_EXTRA_CA_CERTS=" + ca_file};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("NODE_EXTRA_CA_CERTS=")) env.emplace_back(*entry);
  }
  // Pointers are collected only once env is complete, since a later emplace_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // argv needs writable char pointers, so each argument gets a named string that outlives the
  // spawn call.
  std::string node = "node";
  std::string script = (folder / "conformance.mjs").string();
  std::string argument = origin;
  char* argv[] = {node.data(), script.data(), argument.data(), nullptr};
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Only standard output goes into the pipe. Standard error stays inherited, so the client's own
  // messages appear directly in the test log.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    // Reads until end of file, which comes only because the parent has already closed its copy of
    // the write end. Reading before waitpid matters too: a client that filled the pipe would
    // otherwise block while the parent waited for it to exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A bad exit is only reported here. The output is still returned, and main judges it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "the client failed\n");
  } else {
    std::fprintf(stderr, "could not start node\n");
  }
  ::close(out[0]);
  return output;
}

}  // namespace

// Exits with 2 for wrong usage, 1 when a check fails and 0 when the client read what was expected.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: openai_conformance_driver <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::filesystem::path ca_file = folder / "test-ca.pem";
  // The temporary stream is closed at the end of this statement, so the certificate is written out
  // before node starts and reads it.
  std::ofstream(ca_file) << test_support::test_pki().ca_pem;

  // HTTPS by default, which is why the client has to be given the test authority's certificate.
  test_support::LoopbackServer vendor;
  std::vector<test_support::Part> parts;
  for (std::string& event : test_support::chat_stream_events()) parts.push_back({std::chrono::milliseconds(0), event});
  // Registered before the client runs, as an unmatched request would get the default 404.
  vendor.on("POST", "/openai/v1/chat/completions", test_support::Reply::event_stream(parts));

  const std::string output = run_client(folder, vendor.origin(), ca_file.string());
  // Only the first line counts as the result. Without a newline, find returns npos and substr
  // takes the whole output.
  auto read = json::parse(output.substr(0, output.find('\n')));
  if (!read.ok()) {
    std::fprintf(stderr, "the client printed no result: %s\n", output.c_str());
    return 1;
  }
  const json::Value& result = read.value();
  // The two adjacent literals join into one JSON object.
  const json::Value expected = json::parse(
      R"({"text":"Hello","finishReason":"stop","usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5},)"
      R"("model":"m-1","chunks":4})").value();
  if (result != expected) {
    std::fprintf(stderr, "the client read %s\nexpected        %s\n", json::write_compact(result).c_str(),
                 json::write_compact(expected).c_str());
    return 1;
  }
  const auto requests = vendor.requests();
  // The size is checked first, so requests[0] exists when it is read. Exactly one request is
  // allowed, so a client that retried would fail here even with the right result. A missing header
  // gives an empty optional, which compares unequal to the string.
  if (requests.size() != 1 || requests[0].header("authorization") != "Bearer sk-conformance") {
    std::fprintf(stderr, "the fake did not see the client's one request\n");
    return 1;
  }
  std::printf("the vendor's client read the fake's chat stream: %s\n", json::write_compact(result).c_str());
  return 0;
}
