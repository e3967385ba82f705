// The screen permission and the application identifier.
//
// There is no screen-recording prompt on X11: the screen can be captured exactly when the X display
// opens, so both the check and the request answer from that. The request bounds its wait: a child
// process opens the display, and one that has not answered by the bound is killed.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/core/unique_fd.h"
#include "native/kestro_native.h"
#include "native/capture/permissions.h"

extern "C" bool kestro_screen_permission(void) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

namespace kestro::native::permissions {
namespace {

// How often a child without a pidfd is looked at.
constexpr std::chrono::milliseconds kPollInterval{20};

// The child: whether the display of the environment accepts a connection, as its exit status. It
// uses xcb, whose state is the connection's own, not Xlib, which keeps process-wide locks that
// another thread may have held at the fork.
[[noreturn]] void open_display_and_exit() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  ::_exit(xcb_connection_has_error(connection) != 0 ? 1 : 0);
}

// Whether the child `pid` ended within `bound` (it is not reaped here).
bool ended_within(pid_t pid, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + bound;
  const unique_fd watched(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // Woken as soon as the child ends; without a pidfd, after the interval.
    pollfd ending{.fd = watched ? watched.get() : -1, .events = POLLIN, .revents = 0};
    (void)::poll(&ending, 1, static_cast<int>((watched ? left : std::min(left, kPollInterval)).count()));
  }
}

}  // namespace

int screen_permission_status_within(std::chrono::milliseconds bound) {
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) open_display_and_exit();
  const bool ended = ended_within(pid, bound);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

}  // namespace kestro::native::permissions

extern "C" int kestro_request_screen_permission_status(void) {
  return kestro::native::permissions::screen_permission_status_within(kestro::native::permissions::kScreenPermissionBound);
}

extern "C" const char* kestro_application_identifier(void) { return KESTRO_APPLICATION_IDENTIFIER; }
