// Stand-ins for the crash-reporter process, started by the tests of crash_reporter::connect with
// _CRASH_REPORTER_SERVER set. The first argument picks the behaviour:
//   exit <status>          ends at once
//   bind-exit <status>     binds the socket without listening, then ends
//   never-bind             waits to be killed without ever making its socket
//   silent                 listens but never accepts: a connection hangs in its handshake
//   serve <file>           serves its parent, appending "<kind> <body>" lines to <file>; ends at
//                          once (status 99) when it inherited any descriptor beyond the standard three,
//                          with status 0 when its parent says goodbye
//   orphan <grace ms> <fd> waits for its parent to go, then ends after the grace period; writes a
//                          byte to <fd> once it watches
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/telemetry/crash_kit.h"
#include "src/telemetry/crash_reporter.h"

namespace {

// Whether a descriptor above standard error is open (the one reading the list aside).
bool inherited_descriptors() {
  DIR* list = ::opendir("/proc/self/fd");
  if (list == nullptr) return true;
  bool found = false;
  while (dirent* entry = ::readdir(list)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(list)) found = true;
  }
  ::closedir(list);
  return found;
}

int bound_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(90);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestro::telemetry;
  if (argc < 2) return 91;
  const std::string_view mode = argv[1];
  if (mode == "orphan" && argc == 4) {
    // A short poll keeps the test quick; the grace period is what is measured.
    auto watching = crash_reporter::exit_when_orphaned(static_cast<int>(::getppid()),
                                                       std::chrono::milliseconds(std::atoi(argv[2])),
                                                       std::chrono::milliseconds(10));
    if (!watching.ok()) return 97;
    const int ready = std::atoi(argv[3]);
    if (::write(ready, "r", 1) != 1) return 98;
    ::close(ready);
    for (;;) ::pause();
  }
  auto socket = crash_kit::server_socket_path(std::getenv("_CRASH_REPORTER_SERVER"));
  if (!socket.ok()) return 92;
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "bind-exit" && argc == 3) {
    bound_socket(socket->string());
    return std::atoi(argv[2]);
  }
  if (mode == "never-bind") {
    for (;;) ::pause();
  }
  if (mode == "silent") {
    int fd = bound_socket(socket->string());
    if (::listen(fd, 4) != 0) return 93;
    for (;;) ::pause();
  }
  if (mode == "serve" && argc == 3) {
    // Only a goodbye stops a reporter that answered; else it ends with the test runner that started it.
    if (inherited_descriptors()) return 99;
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 96;
    const std::string file = argv[2];
    crash_kit::ServerCallbacks callbacks;
    callbacks.on_message = [&file](std::uint32_t kind, std::string_view body) {
      FILE* out = std::fopen(file.c_str(), "a");
      if (out == nullptr) return;
      std::fprintf(out, "%u %.*s\n", kind, static_cast<int>(body.size()), body.data());
      std::fclose(out);
    };
    return crash_kit::serve(*socket, static_cast<int>(parent), callbacks).ok() ? 0 : 94;
  }
  return 95;
}
