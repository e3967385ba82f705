#include "src/telemetry/crash_kit.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/async/thread.h"
#include "base/core/os_error.h"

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Whether the connection's peer is this user's process `parent`.
bool peer_is(int fd, int parent) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::getuid() && peer.pid == parent;
}

// Serves one connection until it ends.
void serve_connection(int fd, const ServerCallbacks& callbacks) {
  Frame hello;
  if (read_frame(fd, hello) != 0 || hello.kind != static_cast<std::uint32_t>(MessageKind::kHello)) return;
  if (write_all(fd, frame(MessageKind::kHello, "")) != 0) return;
  Frame message;
  while (read_frame(fd, message) == 0) {
    if (message.kind == static_cast<std::uint32_t>(MessageKind::kHello) ||
        message.kind == static_cast<std::uint32_t>(MessageKind::kPing)) {
      continue;
    }
    if (callbacks.on_message) callbacks.on_message(message.kind, message.body);
  }
}

}  // namespace

struct Client::State {
  int fd = -1;
  std::mutex write_mutex;  // guards writes to fd, so frames never interleave
  std::mutex stop_mutex;   // guards stopping
  std::condition_variable stop_changed;
  bool stopping = false;
  async::OsThread keep_alive;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  bool send(MessageKind kind, std::string_view body) {
    const std::string bytes = frame(kind, body);
    std::lock_guard lock(write_mutex);
    return write_all(fd, bytes) == 0;
  }
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() {
  {
    std::lock_guard lock(state_->stop_mutex);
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
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Err(ConnectError{false, os_code(errno)});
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
  state->fd = fd.release();
  auto pinger = async::start_thread("kestro-crash-keep-alive", [state, keep_alive] {
    std::unique_lock lock(state->stop_mutex);
    while (!state->stop_changed.wait_for(lock, keep_alive, [&] { return state->stopping; })) {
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
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return Err("could not make the socket: " + last_os_error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Err("could not bind the socket: " + last_os_error());
  }
  // The directory is private already; the socket is the user's alone as well.
  if (::chmod(socket.c_str(), 0600) != 0) return Err("could not restrict the socket: " + last_os_error());
  if (::listen(listener.get(), 4) != 0) return Err("could not listen on the socket: " + last_os_error());
  for (;;) {
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Err("could not accept a connection: " + last_os_error());
    }
    if (!peer_is(connection.get(), parent)) continue;
    serve_connection(connection.get(), callbacks);
  }
}

}  // namespace kestro::telemetry::crash_kit
