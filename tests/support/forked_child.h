// Running code under test in a forked child with a deadline, for code that would block for ever
// or take memory without bound if it regressed: a thread stuck in open(2) on a named pipe or
// reading /dev/zero can be neither stopped nor limited, a child can be killed, and its address
// space is capped so that a runaway read fails at once instead of starving the machine.
//
//   std::string outcome = run_in_child([&] { return describe(read(path)); });
//   EXPECT_EQ(outcome, "refused");   // a child that hung or crashed gives a "child ..." text
//
// A child of a test process that runs threads may only use what survives fork(): plain file and
// memory work is fine; take no lock that another thread of the test might hold.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace kestro::test_support {

// How long a child may take. Far more than any machine needs: running into it is a failure,
// never a way to pass.
inline constexpr std::chrono::seconds kChildPatience{60};

// The address space a child may take beyond what it has at the fork.
inline constexpr rlim_t kChildMemoryHeadroom = rlim_t{1} << 30;

// A forked child running `body` with the writing end of a pipe, and the reading end in the parent.
// A child still running when this goes is killed and reaped.
class ForkedChild {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ForkedChild(const std::function<void(int out)>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      error_ = "child: pipe2 failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      limit_address_space();
      // Never back into the test runner: the child would go on running the other tests.
      try {
        body(ends[1]);
      } catch (...) {
        ::_exit(kThrew);
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    out_ = ends[0];
    if (pid_ < 0) error_ = "child: fork failed";
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Writes all of `text` to `out` (in the child).
  static void send(int out, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(out, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until what the child sent ends with `mark`, or until the child closed its end. Empty
  // `mark`: until the child closed its end. Returns what was read; error() tells a deadline.
  std::string read_until(std::string_view mark, Clock::time_point deadline) {
    std::string got;
    char buffer[4096];
    while (mark.empty() || !std::string_view(got).ends_with(mark)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        error_ = "child: still running after " + std::to_string(kChildPatience.count()) + " s";
        break;
      }
      pollfd readable{.fd = out_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left));
      if (ready <= 0) continue;
      const ssize_t n = ::read(out_, buffer, mark.empty() ? sizeof buffer : 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Waits for the child to end (killing it at `deadline`) and tells how it ended: empty for an
  // exit with status 0, else a "child ..." text.
  std::string reap(Clock::time_point deadline) {
    if (pid_ <= 0) return error_.empty() ? "child: none" : error_;
    int status = 0;
    auto nap = std::chrono::microseconds(100);
    for (;;) {
      const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_) break;
      if (reaped < 0 && errno != EINTR) return "child: waitpid failed";
      if (Clock::now() >= deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(nap);
      nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFSIGNALED(status)) return "child: ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) == kThrew) return "child: threw an exception";
    return "child: exited with " + std::to_string(WEXITSTATUS(status));
  }

  // Kills the child now and reaps it; empty when it ended by the kill.
  std::string kill_and_reap(Clock::time_point deadline) {
    if (pid_ <= 0) return "child: none";  // never kill(-1), which reaches every process
    ::kill(pid_, SIGKILL);
    std::string ended = reap(deadline);
    return ended == "child: ended by signal " + std::to_string(SIGKILL) ? "" : ended;
  }

  // What went wrong, or empty.
  const std::string& error() const { return error_; }

 private:
  static void limit_address_space() {
    // The first field of statm is the size of the address space in pages.
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) return;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{now + kChildMemoryHeadroom, now + kChildMemoryHeadroom};
    ::setrlimit(RLIMIT_AS, &limit);
  }

  // The exit status of a child whose body threw.
  static constexpr int kThrew = 70;

  pid_t pid_ = -1;
  int out_ = -1;
  std::string error_;
};

// Whether a child forked now might hang for a reason of the test's own making. Under
// AddressSanitizer a child forked while another thread of the test holds one of the sanitizer
// runtime's locks (its allocator's, say) waits on that lock for ever, and ThreadSanitizer ends such
// a child once it starts a thread. A test that forks from a process that runs threads skips itself
// there; the plain runners run it.
inline bool fork_may_deadlock() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::error_code error;
  std::size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++threads;
  }
  return threads != 1;
#else
  return false;
#endif
}

// Runs `body` in a forked child and returns the text it returned; a child that did not finish
// within kChildPatience, or that crashed, gives a text starting with "child".
inline std::string run_in_child(const std::function<std::string()>& body) {
  const auto deadline = ForkedChild::Clock::now() + kChildPatience;
  ForkedChild child([&](int out) { ForkedChild::send(out, body()); });
  if (!child.error().empty()) return child.error();
  std::string got = child.read_until("", deadline);
  if (!child.error().empty()) return child.error();
  if (std::string ended = child.reap(deadline); !ended.empty()) return ended;
  return got;
}

}  // namespace kestro::test_support
