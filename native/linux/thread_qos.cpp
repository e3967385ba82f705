#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "native/kestro_native.h"

namespace {

// The niceness that stands for the utility class: below normal work, above idle work.
constexpr int kUtilityNiceness = 10;

}  // namespace

extern "C" int kestro_use_utility_qos_for_current_thread(void) {
  // On Linux a thread id passed to PRIO_PROCESS addresses that one thread.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return errno;
  // Never raise the priority of a thread that already runs nicer than the utility class.
  if (current >= kUtilityNiceness) return 0;
  if (setpriority(PRIO_PROCESS, tid, kUtilityNiceness) != 0) return errno;
  return 0;
}
