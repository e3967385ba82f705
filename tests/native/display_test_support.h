// Helpers of the tests on a real X display: turning the GTK main loop while waiting, and running
// the X tools (xdotool, xwininfo) while it keeps turning.
#pragma once

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

extern char** environ;

namespace kestro::native_display_test {

using namespace std::chrono_literals;
// Far longer than any machine needs; running into it fails the test.
inline constexpr auto kPatience = 60s;
// The title of the overlay's windows.
inline constexpr char kOverlayTitle[] = "Kestro region selection";

inline void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

template <class F>
bool pump_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    if (done()) return true;
    g_usleep(10'000);
  }
  return false;
}

// What a tool printed and its wait status.
struct Ran {
  std::string output;
  int status = -1;
};

// Runs a tool while the main loop keeps turning (the overlay must answer its input).
inline Ran run_for_status(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return {"could not start " + argv[0]};
  }
  auto reader = std::async(std::launch::async, [fd = out[0]] {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  });
  Ran ran;
  pump_until([&] { return waitpid(pid, &ran.status, WNOHANG) == pid; });
  ran.output = reader.get();
  return ran;
}

// Runs a tool while the main loop keeps turning; its output.
inline std::string run(std::vector<std::string> argv) { return run_for_status(std::move(argv)).output; }

inline bool overlay_on_screen() { return run({"xwininfo", "-root", "-tree"}).find(kOverlayTitle) != std::string::npos; }

}  // namespace kestro::native_display_test
