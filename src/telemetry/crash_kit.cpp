#include "src/telemetry/crash_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <thread>

#include "base/async/thread.h"
#include "base/core/os_error.h"
#include "base/core/thread_mutex.h"
#include "base/core/unique_fd.h"

namespace kestro::telemetry::crash_kit {
namespace {

constexpr std::string_view kPathPrefix = "path:";

std::string os_code(int code) { return "os error " + std::to_string(code); }

// Fills a socket address; false when the path does not fit.
bool socket_address(const std::filesystem::path& socket, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// Writes all of `bytes`; the errno value of a failure, else 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Reads exactly `size` bytes: 0, the errno value of a failure, or -1 at the end of the stream.
int read_all(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return -1;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return 0;
}

std::string frame(MessageKind kind, std::string_view body) {
  std::string out(8, '\0');
  const auto put = [&out](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(0, static_cast<std::uint32_t>(kind));
  put(4, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

struct Frame {
  std::uint32_t kind = 0;
  std::string body;
};

// 0 with the frame, an errno value, -1 at the end of the stream, -2 for a body over kMaxBody.
int read_frame(int fd, Frame& out) {
  unsigned char header[8];
  if (int failed = read_all(fd, reinterpret_cast<char*>(header), sizeof header)) return failed;
  const auto get = [&header](int at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | header[at + i];
    return value;
  };
  out.kind = get(0);
  const std::uint32_t length = get(4);
  if (length > kMaxBody) return -2;
  out.body.assign(length, '\0');
  return read_all(fd, out.body.data(), length);
}

// Whether the connection's peer is this user's process `parent`.
bool peer_is(int fd, int parent) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::getuid() && peer.pid == parent;
}

// Serves one connection until it ends; true when it ended with the peer's goodbye.
bool serve_connection(int fd, int peer, const ServerCallbacks& callbacks) {
  Frame hello;
  if (read_frame(fd, hello) != 0 || hello.kind != static_cast<std::uint32_t>(MessageKind::kHello)) return false;
  if (write_all(fd, frame(MessageKind::kHello, "")) != 0) return false;
  Frame message;
  while (read_frame(fd, message) == 0) {
    if (message.kind == static_cast<std::uint32_t>(MessageKind::kGoodbye)) return true;
    if (message.kind == static_cast<std::uint32_t>(MessageKind::kHello) ||
        message.kind == static_cast<std::uint32_t>(MessageKind::kPing)) {
      continue;
    }
    if (message.kind == static_cast<std::uint32_t>(MessageKind::kCrash)) {
      if (message.body.size() != sizeof(CrashRequest)) continue;
      CrashRequest request;
      std::memcpy(&request, message.body.data(), sizeof request);
      bool answered = false;
      const std::function<void()> release = [fd, &answered] {
        if (std::exchange(answered, true)) return;
        (void)write_all(fd, frame(MessageKind::kCrash, ""));
      };
      if (callbacks.on_crash) callbacks.on_crash(request, peer, release);
      release();
      continue;
    }
    if (callbacks.on_message) callbacks.on_message(message.kind, message.body);
  }
  return false;
}

// ---- The crash handler. Everything from here to the handler's end runs inside a signal handler
// and keeps to async-signal-safe calls: no allocation, no locks, no stdio.

// The connection crashes are reported over, or -1.
std::atomic<int> crash_fd{-1};
// Set once a thread has begun reporting a crash: ordinary sends stop from then on, so that the
// crash request never lands in the middle of another frame.
std::atomic<bool> crashing{false};
// Ordinary sends in progress.
std::atomic<int> writers{0};
// The thread reporting the crash (0: none yet).
std::atomic<pid_t> handling_thread{0};
struct sigaction previous_actions[std::size(kCrashSignals)];
// In static storage: the handler may run on a small alternate stack.
CrashRequest crash_request;
char crash_frame[8 + sizeof(CrashRequest)];

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void sleep_ms(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

void restore_default_actions() {
  for (int signal : kCrashSignals) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

// Sends the crash request and waits for the reporter's answer (or its end, or the time-out).
void ask_reporter_to_capture(int fd, int signal, const siginfo_t* info, const void* context, pid_t thread) {
  // Let a frame another thread is writing finish first (briefly: the writer may be the thread
  // that crashed).
  const std::int64_t started = monotonic_ms();
  while (writers.load() > 0 && monotonic_ms() - started < 500) sleep_ms(1);

  crash_request.version = 1;
  crash_request.pid = static_cast<std::int32_t>(::getpid());
  crash_request.tid = static_cast<std::int32_t>(thread);
  crash_request.signal = signal;
  crash_request.code = info != nullptr ? info->si_code : 0;
  crash_request.fault_address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  if (const auto* user = static_cast<const ucontext_t*>(context)) {
    static_assert(sizeof(crash_request.gregs) == sizeof(user->uc_mcontext.gregs));
    std::memcpy(crash_request.gregs, user->uc_mcontext.gregs, sizeof crash_request.gregs);
    if (user->uc_mcontext.fpregs != nullptr) {
      static_assert(sizeof(crash_request.fpregs) == sizeof(*user->uc_mcontext.fpregs));
      std::memcpy(crash_request.fpregs, user->uc_mcontext.fpregs, sizeof crash_request.fpregs);
      crash_request.has_fpregs = 1;
    }
  }
  const auto put = [](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) crash_frame[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(0, static_cast<std::uint32_t>(MessageKind::kCrash));
  put(4, sizeof(CrashRequest));
  std::memcpy(crash_frame + 8, &crash_request, sizeof crash_request);
  if (write_all(fd, std::string_view(crash_frame, sizeof crash_frame)) != 0) return;

  const std::int64_t deadline = monotonic_ms() + kCrashAnswerTimeout.count();
  for (;;) {
    const std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    // The answer, the reporter's end or a broken connection: either way there is no more to do.
    return;
  }
}

void on_crash_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto thread = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t first = 0;
  if (!handling_thread.compare_exchange_strong(first, thread) && first != thread) {
    // Another thread is reporting its crash and will end the process; this one waits for that.
    for (;;) sleep_ms(1000);
  }
  // A crash inside the handler itself (first == thread) skips straight to the default action.
  if (first == 0) {
    crashing.store(true);
    const int fd = crash_fd.load();
    if (fd >= 0) ask_reporter_to_capture(fd, signal, info, context, thread);
  }
  restore_default_actions();
  // A signal sent by a process (or by abort) is sent again; a fault recurs when the handler
  // returns, and now meets the default action.
  if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) {
    ::syscall(SYS_tgkill, ::getpid(), thread, signal);
  }
  errno = saved_errno;
}

}  // namespace

struct Client::State {
  unique_fd fd;
  ThreadMutex write_mutex;  // held through each write to fd, so frames never interleave
  ThreadMutex stop_mutex;
  std::condition_variable stop_changed;
  bool stopping KESTRO_GUARDED_BY(stop_mutex) = false;
  async::OsThread keep_alive;

  bool send(MessageKind kind, std::string_view body) {
    const std::string bytes = frame(kind, body);
    ThreadLock lock(write_mutex);
    // Announced before the crash flag is read, so that the crash handler either sees this frame
    // in progress or this send sees the crash (both flags sequentially consistent).
    writers.fetch_add(1);
    const bool sent = !crashing.load() && write_all(fd.get(), bytes) == 0;
    writers.fetch_sub(1);
    return sent;
  }
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() {
  int attached = state_->fd.get();
  if (crash_fd.compare_exchange_strong(attached, -1)) {
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) ::sigaction(kCrashSignals[i], &previous_actions[i], nullptr);
  }
  {
    ThreadLock lock(state_->stop_mutex);
    state_->stopping = true;
  }
  state_->stop_changed.notify_all();
  if (state_->keep_alive.joinable()) state_->keep_alive.join();
}

Result<std::unique_ptr<Client>, ConnectError> Client::connect(const std::filesystem::path& socket,
                                                              std::chrono::milliseconds keep_alive) {
  sockaddr_un address{};
  if (!socket_address(socket, address)) {
    return Err(ConnectError{false, "the socket path is too long for a socket address"});
  }
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err(ConnectError{false, os_code(errno)});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Err(ConnectError{true, os_code(errno)});
  }
  if (int failed = write_all(fd.get(), frame(MessageKind::kHello, ""))) {
    return Err(ConnectError{true, os_code(failed)});
  }
  Frame reply;
  switch (int failed = read_frame(fd.get(), reply)) {
    case 0:
      break;
    case -1:
      return Err(ConnectError{true, "UnexpectedEof"});
    case -2:
      return Err(ConnectError{false, "the crash reporter answered with an oversized message"});
    default:
      return Err(ConnectError{true, os_code(failed)});
  }
  if (reply.kind != static_cast<std::uint32_t>(MessageKind::kHello)) {
    return Err(ConnectError{false, "the crash reporter answered with message kind " + std::to_string(reply.kind)});
  }

  auto state = std::make_shared<State>();
  state->fd = std::move(fd);
  auto pinger = async::start_thread("kestro-crash-keep-alive", [state, keep_alive] {
    ThreadLock lock(state->stop_mutex);
    while (!state->stopping) {
      const auto deadline = std::chrono::steady_clock::now() + keep_alive;
      while (!state->stopping && lock.wait_until(state->stop_changed, deadline)) {
      }
      if (state->stopping) break;
      lock.unlock();
      state->send(MessageKind::kPing, "");
      lock.lock();
    }
  });
  if (!pinger.ok()) return Err(ConnectError{false, "could not start the keep-alive thread: " + pinger.error()});
  state->keep_alive = std::move(pinger).value();
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

bool Client::send(MessageKind kind, std::string_view body) { return state_->send(kind, body); }

std::optional<std::string> ptrace_restriction(std::string_view yama_scope, std::uint64_t effective_capabilities) {
  constexpr std::uint64_t kSysPtrace = std::uint64_t{1} << 19;  // CAP_SYS_PTRACE
  while (!yama_scope.empty() && (yama_scope.back() == '\n' || yama_scope.back() == ' ')) yama_scope.remove_suffix(1);
  if (yama_scope == "3") return "ptrace is not permitted on this system (ptrace_scope 3)";
  if (yama_scope == "2" && (effective_capabilities & kSysPtrace) == 0) {
    return "ptrace is not permitted without CAP_SYS_PTRACE on this system (ptrace_scope 2)";
  }
  return std::nullopt;
}

namespace {

std::string file_text(const char* path) {
  std::string text;
  const unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

std::uint64_t effective_capabilities() {
  const std::string status = file_text("/proc/self/status");
  const std::size_t at = status.find("\nCapEff:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 8, nullptr, 16);
}

}  // namespace

Status install_alternate_stack() {
  // One stack per thread, for the thread's lifetime (a signal stack cannot be freed while in use).
  thread_local std::unique_ptr<char[]> stack;
  if (stack) return {};
  const std::size_t size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(SIGSTKSZ));
  auto memory = std::make_unique<char[]>(size);
  stack_t alternate{};
  alternate.ss_sp = memory.get();
  alternate.ss_size = size;
  if (::sigaltstack(&alternate, nullptr) != 0) return Err("could not set an alternate signal stack: " + last_os_error());
  stack = std::move(memory);
  return {};
}

Status Client::attach_crash_handler() {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(state_->fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return Err("could not identify the crash reporter: " + last_os_error());
  }
  if (auto restriction = ptrace_restriction(file_text("/proc/sys/kernel/yama/ptrace_scope"), effective_capabilities())) {
    return Err("crash capture is not possible: " + *restriction);
  }
  // Where the system restricts tracing to ancestors, the reporter (a child) is named explicitly.
  // Systems without that restriction refuse the request with EINVAL; nothing is needed there.
  if (::prctl(PR_SET_PTRACER, static_cast<unsigned long>(peer.pid), 0, 0, 0) != 0 && errno != EINVAL) {
    return Err("could not let the crash reporter trace this process: " + last_os_error());
  }
  KESTRO_TRY(install_alternate_stack());
  int none = -1;
  if (!crash_fd.compare_exchange_strong(none, state_->fd.get())) return Err(std::string("a crash handler is attached already"));
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_crash_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(kCrashSignals[i], &action, &previous_actions[i]);
  }
  return {};
}

Result<std::filesystem::path> server_socket_path(const char* value) {
  std::string_view text = value == nullptr ? std::string_view() : std::string_view(value);
  if (!text.starts_with(kPathPrefix) || text.size() == kPathPrefix.size()) {
    return Err(std::string("the crash reporter's socket is not named as path:<path>"));
  }
  return std::filesystem::path(std::string(text.substr(kPathPrefix.size())));
}

Status serve(const std::filesystem::path& socket, int parent, const ServerCallbacks& callbacks) {
  sockaddr_un address{};
  if (!socket_address(socket, address)) return Err(std::string("the socket path is too long for a socket address"));
  const unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Err("could not make the socket: " + last_os_error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Err("could not bind the socket: " + last_os_error());
  }
  // The directory is private already; the socket is the user's alone as well.
  if (::chmod(socket.c_str(), 0600) != 0) return Err("could not restrict the socket: " + last_os_error());
  if (::listen(listener.get(), 4) != 0) return Err("could not listen on the socket: " + last_os_error());
  for (;;) {
    const unique_fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Err("could not accept a connection: " + last_os_error());
    }
    if (!peer_is(connection.get(), parent)) continue;
    if (serve_connection(connection.get(), parent, callbacks)) {
      std::error_code ignored;
      std::filesystem::remove(socket, ignored);
      return {};
    }
  }
}

}  // namespace kestro::telemetry::crash_kit
