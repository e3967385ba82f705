#include "src/capture_answers/pdf_worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "base/core/unique_fd.h"

extern char** environ;

namespace kestro::capture_answers {
namespace {

using Clock = std::chrono::steady_clock;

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

// One worker being read.
struct Worker {
  pid_t pid = -1;
  unique_fd output;
  // When its current bound runs out: the start's until it is ready, then the work's.
  Clock::time_point bound;
  PdfWorkerRun run;
};

// Takes what `worker` wrote; false once its output closed (it ended) or cannot be read.
bool take_output(Worker& worker, PdfWorkerBounds bounds, std::size_t keep) {
  char buffer[16384];
  const ssize_t n = ::read(worker.output.get(), buffer, sizeof buffer);
  if (n == 0) {
    worker.run.ended = true;
    return false;
  }
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  std::string_view bytes(buffer, static_cast<std::size_t>(n));
  if (!worker.run.ready) {
    // Its first byte says it has started: its work's bound counts from here.
    worker.run.ready = true;
    worker.bound = Clock::now() + bounds.work;
    if (bytes.front() == kPdfWorkerReady) bytes.remove_prefix(1);
  }
  const std::size_t room = keep - std::min(keep, worker.run.output.size());
  worker.run.output.append(bytes.substr(0, room));
  return true;
}

void reap(Worker& worker) {
  while (::waitpid(worker.pid, &worker.run.status, 0) < 0) {
    if (errno != EINTR) {
      worker.run.ended = false;
      return;
    }
  }
}

// The size of this process's data (RLIMIT_DATA's measure: heap and private writable mappings), in
// bytes; 0 when it cannot be read.
std::size_t data_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmData:")) continue;
    std::size_t kib = 0;
    std::istringstream(line.substr(7)) >> kib;
    return kib * 1024;
  }
  return 0;
}

}  // namespace

std::vector<std::optional<PdfWorkerRun>> run_pdf_workers(const std::filesystem::path& executable,
                                                         std::string_view worker_switch,
                                                         std::span<const std::filesystem::path> pdfs,
                                                         PdfWorkerBounds bounds, std::size_t keep) {
  std::vector<std::optional<Worker>> workers(pdfs.size());
  const Clock::time_point started = Clock::now();
  for (std::size_t i = 0; i < pdfs.size(); ++i) {
    // A NUL byte cannot be passed as an argument.
    if (pdfs[i].native().find('\0') != std::string::npos) continue;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) continue;
    unique_fd reading(ends[0]);
    unique_fd writing(ends[1]);
    const pid_t pid = spawn_worker(executable, worker_switch, pdfs[i], writing.get());
    if (pid < 0) continue;
    workers[i].emplace();
    workers[i]->pid = pid;
    workers[i]->output = std::move(reading);
    workers[i]->bound = started + bounds.start;
  }

  // Every worker still being read has its output open; one poll waits for all of them.
  for (;;) {
    std::vector<pollfd> open;
    std::vector<Worker*> reading;
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (auto& worker : workers) {
      if (!worker || !worker->output) continue;
      if (now >= worker->bound) {
        // Out of time: killed, and reaped below.
        worker->run.timed_out = true;
        ::kill(worker->pid, SIGKILL);
        worker->output.reset();
        continue;
      }
      open.push_back({.fd = worker->output.get(), .events = POLLIN, .revents = 0});
      reading.push_back(&*worker);
      next = std::min(next, worker->bound);
    }
    if (open.empty()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int ready = ::poll(open.data(), open.size(), static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (ready < 0 && errno != EINTR) {
      for (Worker* worker : reading) {
        ::kill(worker->pid, SIGKILL);
        worker->output.reset();
      }
      break;
    }
    for (std::size_t i = 0; ready > 0 && i < open.size(); ++i) {
      if (open[i].revents == 0) continue;
      if (take_output(*reading[i], bounds, keep)) continue;
      if (!reading[i]->run.ended) ::kill(reading[i]->pid, SIGKILL);
      reading[i]->output.reset();
    }
  }

  std::vector<std::optional<PdfWorkerRun>> runs(pdfs.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (!workers[i]) continue;
    reap(*workers[i]);
    runs[i] = std::move(workers[i]->run);
  }
  return runs;
}

std::optional<PdfWorkerRun> run_pdf_worker(const std::filesystem::path& executable, std::string_view worker_switch,
                                           const std::filesystem::path& pdf, PdfWorkerBounds bounds,
                                           std::size_t keep) {
  return std::move(run_pdf_workers(executable, worker_switch, std::span(&pdf, 1), bounds, keep).front());
}

void enter_pdf_worker() {
  // On top of what the program holds already (its libraries' data, its start-up's heap).
  const rlim_t limit = data_size() + kPdfWorkerMemoryBytes;
  const rlimit memory{limit, limit};
  (void)::setrlimit(RLIMIT_DATA, &memory);
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  const char ready = kPdfWorkerReady;
  while (::write(STDOUT_FILENO, &ready, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace kestro::capture_answers
