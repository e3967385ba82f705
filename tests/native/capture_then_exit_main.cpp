// A process that quits right after one capture, for the display tests (capture_exit_display_test.cpp):
//   kestro_capture_then_exit screen <png>     captures the display under the pointer;
//   kestro_capture_then_exit selection <png>  asks for the selection overlay, which a process
//                                             without GTK is refused.
// Prints the outcome ("ok" or the error text) and the number of threads the process has once the
// call has returned, then returns from main: the exit handlers run at once.
#include <X11/Xlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "native/kestro_native.h"

namespace {

std::mutex g_mutex;  // guards g_returned
std::condition_variable g_changed;
bool g_returned = false;

int thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

}  // namespace

// The capture's thread closes its X connection here. It is held until the call has returned (for
// 200 ms at most), so that a thread that outlives the call is certainly still there when the
// threads are counted; a thread that is joined first only loses the 200 ms.
extern "C" int XCloseDisplay(Display* display) {
  if (gettid() != getpid()) {
    std::unique_lock lock(g_mutex);
    g_changed.wait_for(lock, std::chrono::milliseconds(200), [] { return g_returned; });
  }
  static const auto real = reinterpret_cast<int (*)(Display*)>(dlsym(RTLD_NEXT, "XCloseDisplay"));
  return real(display);
}

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "screen") != 0 && std::strcmp(argv[1], "selection") != 0)) {
    std::fputs("usage: kestro_capture_then_exit screen|selection <png>\n", stderr);
    return 2;
  }
  char* error = std::strcmp(argv[1], "screen") == 0 ? kestro_capture_screen_excluding_self(argv[2], false)
                                                   : kestro_capture_selection_excluding_self(argv[2]);
  const int threads = thread_count();
  {
    std::lock_guard lock(g_mutex);
    g_returned = true;
  }
  g_changed.notify_all();
  std::printf("%s threads=%d\n", error != nullptr ? error : "ok", threads);
  std::fflush(stdout);
  kestro_free_string(error);
  return 0;
}
