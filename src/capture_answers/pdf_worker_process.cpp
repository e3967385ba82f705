#include "src/capture_answers/pdf_worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/core/unique_fd.h"

extern char** environ;

namespace kestro::capture_answers {
namespace {

// Starts the worker with the writing end of `output` as its standard output and nothing else of
// this process's descriptors; -1 when it could not be started.
pid_t spawn_worker(const std::filesystem::path& executable_path, std::string_view worker_switch,
                   const std::filesystem::path& pdf, int output) {
  std::string executable = executable_path.string();
  std::string switch_argument(worker_switch);
  std::string path = pdf.string();
  char* argv[] = {executable.data(), switch_argument.data(), path.data(), nullptr};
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

// Reads `output` into `kept` (up to `keep` bytes) until it closes, which it does when the worker
// ends (nothing else holds its writing end): whether that came before the deadline.
bool read_until_end(int output, std::chrono::milliseconds deadline, std::size_t keep, std::string& kept) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + deadline;
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{.fd = output, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) return false;
      continue;
    }
    const std::size_t room = keep - std::min(keep, kept.size());
    kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::optional<PdfWorkerRun> run_pdf_worker(const std::filesystem::path& executable, std::string_view worker_switch,
                                           const std::filesystem::path& pdf, std::chrono::milliseconds deadline,
                                           std::size_t keep) {
  // A NUL byte cannot be passed as an argument.
  if (pdf.native().find('\0') != std::string::npos) return std::nullopt;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const unique_fd reading(ends[0]);
  unique_fd writing(ends[1]);
  const pid_t pid = spawn_worker(executable, worker_switch, pdf, writing.get());
  writing.reset();
  if (pid < 0) return std::nullopt;
  PdfWorkerRun run;
  run.ended = read_until_end(reading.get(), deadline, keep, run.output);
  if (!run.ended) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) {
      run.ended = false;
      break;
    }
  }
  return run;
}

}  // namespace kestro::capture_answers
