#include "src/autopilot/pdf_probe_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/core/unique_fd.h"

#include "src/autopilot/pdf_text.h"

extern char** environ;

namespace kestro::autopilot {
namespace {

constexpr int kHasText = 0;
constexpr int kHasNoText = 1;

// Starts the worker with the writing end of `output` as its standard output and nothing else of
// this process's descriptors; -1 when it could not be started.
pid_t spawn_worker(const PdfProbeWorker& worker, const std::filesystem::path& pdf, int output) {
  std::string executable = worker.executable.string();
  std::string worker_switch(kPdfProbeWorkerSwitch);
  std::string path = pdf.string();
  char* argv[] = {executable.data(), worker_switch.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Whether the worker ended before the deadline: its standard output, which nothing else holds,
// closes when it ends. What it writes there is read and dropped.
bool ended_in_time(int output, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + deadline;
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{.fd = output, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace

bool pdf_has_text_in_worker(const std::filesystem::path& pdf, const PdfProbeWorker& worker) {
  // A NUL byte cannot be passed as an argument.
  if (pdf.native().find('\0') != std::string::npos) return false;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  const unique_fd reading(ends[0]);
  unique_fd writing(ends[1]);
  const pid_t pid = spawn_worker(worker, pdf, writing.get());
  writing.reset();
  if (pid < 0) return false;
  const bool ended = ended_in_time(reading.get(), worker.deadline);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == kHasText;
}

bool pdf_has_text_in_worker(const std::filesystem::path& pdf) { return pdf_has_text_in_worker(pdf, PdfProbeWorker{}); }

bool pdf_probe_worker_requested(const std::vector<std::string>& args) {
  return args.size() == 3 && args[1] == kPdfProbeWorkerSwitch;
}

void run_pdf_probe_worker_if_requested(const std::vector<std::string>& args) {
  if (!pdf_probe_worker_requested(args)) return;
  // Nothing of the application was started, so there is nothing to tear down.
  std::_Exit(pdf::has_text(args[2]) ? kHasText : kHasNoText);
}

}  // namespace kestro::autopilot
