#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "native/kestro_native.h"

namespace {

// Background work: nicer than normal work, not as nice as idle work.
constexpr int kBackgroundNiceness = 10;

}  // namespace

extern "C" int kestro_lower_current_thread_priority(void) {
  // On Linux a thread id passed to PRIO_PROCESS addresses that one thread.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return errno;
  // Never raise the priority of a thread that already runs nicer than that.
  if (current >= kBackgroundNiceness) return 0;
  if (setpriority(PRIO_PROCESS, tid, kBackgroundNiceness) != 0) return errno;
  return 0;
}
