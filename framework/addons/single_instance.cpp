/*
 * Lets one process per folder run as the instance and makes later launches pass their command line
 * to it. Plugin::initialize picks the role by trying the lock: the holder starts a Listener on a
 * Unix socket, any other process calls hand_over and exits. The message travels from hand_over to
 * the listener's thread, which collects it until the sender closes its side, decodes it,
 * acknowledges it and runs the plugin's callback and then the SecondLaunches observers. The lock
 * has to be held before Listener::start, which removes whatever socket file it finds.
 */
#include "framework/addons/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/os_error.h"
#include "framework/addons/errors.h"
#include "framework/addons/process.h"
#include "framework/app.h"

namespace kestro::framework::single_instance {
namespace {

constexpr char kAck = 'K';
constexpr auto kRetryPause = std::chrono::milliseconds(10);

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs room for its terminating NUL as well: with the 108 bytes that Linux gives
  // sun_path, 107 is the longest that fits.
  if (text.size() >= sizeof address.sun_path) return Err(std::string(addons::kSocketPathTooLong) + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The user id comes from the kernel, not from anything the peer sends. Both ends use it: the
// listener on its senders, hand_over on the instance it reached.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // A zero timeval would mean no timeout at all, so a deadline that has already passed becomes 1
  // ms. 1500 ms splits into 1 s and 500000 us.
  if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. send may take only part of the bytes, hence the loop. After a failure hand_over
    // reads errno, so nothing may overwrite it on the way out.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Has three outcomes: an error, a null pointer when another process holds the lock, or the lock
// itself. The lock lives as long as the descriptor does. Closing any other descriptor of the same
// file in this process would drop it too, as POSIX record locks do.
Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& file) {
  unique_fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Err(file.string() + ": " + last_os_error());
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // A record lock (not flock, not an open-file-description lock): it belongs to this process only
  // and is never inherited by a child.
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) {
    if (errno == EACCES || errno == EAGAIN) return std::unique_ptr<InstanceLock>();
    return Err(file.string() + ": " + last_os_error());
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

Result<std::unique_ptr<Listener>> Listener::start(const std::filesystem::path& socket_path, uid_t owner,
                                                  OnLaunch on_launch) {
  const sockaddr_un address = KESTRO_TRY(socket_address(socket_path));
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_err();
  // A socket file left by an instance that died: the caller holds the lock, so it is nobody's.
  (void)::unlink(socket_path.c_str());
  // The mode is set between bind and listen, so no connection can be made before it is in place.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    return Err(socket_path.string() + ": " + last_os_error());
  }
  // The pipe lets the destructor wake the thread out of a poll that may have no timeout.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    fd.reset();
    ::unlink(socket_path.c_str());
    return os_err(error);
  }
  return std::unique_ptr<Listener>(new Listener(socket_path, std::move(fd), unique_fd(wake[0]), unique_fd(wake[1]),
                                                owner, std::move(on_launch)));
}

Listener::Listener(std::filesystem::path path, unique_fd socket_fd, unique_fd wake_read, unique_fd wake_write,
                   uid_t owner, OnLaunch on_launch)
    : path_(std::move(path)),
      socket_fd_(std::move(socket_fd)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      owner_(owner),
      on_launch_(std::move(on_launch)) {
  // Started in the body, after the initialisers, because serve uses the descriptors and the owner
  // at once.
  thread_ = std::thread([this] { serve(); });
}

// Wakes the thread and waits for it, including a running on_launch. It must not run on the
// listener's own thread, which would then join itself. The Plugin still holds the lock at this
// point, so the socket file removed here cannot belong to a successor.
Listener::~Listener() {
  const char stop = 0;
  while (::write(wake_write_.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  socket_fd_.reset();  // no longer listening before the socket file goes
  (void)::unlink(path_.c_str());
}

// One accepted connection and what it has sent so far. The deadline is set once on accepting and
// is not moved by later data.
struct Listener::Sender {
  unique_fd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string bytes;
};

// The single loop behind the listener. In fds, place 0 is the wake pipe, 1 the listening socket
// and i + 2 the sender i; the list is rebuilt each round, and a new sender is added only after the
// results were read, so the places match.
void Listener::serve() {
  using Clock = std::chrono::steady_clock;
  std::vector<Sender> senders;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_read_.get(), POLLIN, 0});
    // With every place taken, new senders wait in the backlog (a negative descriptor is skipped).
    fds.push_back({senders.size() < kMaxSenders ? socket_fd_.get() : -1, POLLIN, 0});
    int timeout_ms = -1;
    for (const Sender& sender : senders) {
      fds.push_back({sender.fd.get(), POLLIN, 0});
      // Rounded up so that poll does not wake early and spin: 0.4 ms left waits 1 ms, not 0. A
      // deadline already past gives 0, and the sender is dropped right after poll.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(sender.deadline - Clock::now());
      const int left_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    // Readable senders first, then the deadline for every one still open: past it, a sender is
    // cut off, however steadily it was sending.
    std::vector<Sender> open;
    const std::size_t count = senders.size();
    for (std::size_t i = 0; i < count; ++i) {
      Sender& sender = senders[i];
      if (fds[i + 2].revents != 0 && !receive(sender)) continue;
      if (Clock::now() >= sender.deadline) continue;  // closed with the list
      open.push_back(std::move(sender));
    }
    senders = std::move(open);

    if ((fds[1].revents & POLLIN) == 0) continue;
    // Non-blocking, so that one slow sender cannot hold up recv and with it the whole loop.
    unique_fd fd(::accept4(socket_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) continue;
    const auto uid = peer_uid(fd.get());
    if (!uid || *uid != owner_) continue;
    senders.push_back(Sender{std::move(fd), Clock::now() + kMessageDeadline, {}});
  }
}

// Takes one piece of a message; true keeps the sender in the list, false drops it. The size is
// checked before the piece is appended, so the stored bytes never exceed kMaxMessage.
bool Listener::receive(Sender& sender) {
  char buffer[4096];
  const ssize_t n = ::recv(sender.fd.get(), buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n < 0 || sender.bytes.size() + static_cast<std::size_t>(n) > kMaxMessage) {
    sender.fd.reset();
    return false;
  }
  if (n > 0) {
    sender.bytes.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // The sender closed its side: the message is complete.
  auto launch = decode_launch(sender.bytes);
  if (launch.ok()) {
    // The acknowledgement goes out before on_launch_ runs, so the second process does not wait for
    // the callback. A malformed message gets none, and its sender sees only the close.
    const char ack = kAck;
    (void)send_all(sender.fd.get(), std::string_view(&ack, 1));
  }
  sender.fd.reset();
  if (launch.ok()) on_launch_(std::move(launch).value());
  return false;
}

// Connects, retrying until the deadline, sends the launch and waits for the acknowledgement.
// Shutting down the write side marks the end of the message: receive decodes only on that end,
// while the read side stays open for the answer.
Status hand_over(const std::filesystem::path& socket_path, const Launch& launch,
                 std::chrono::milliseconds timeout) {
  const sockaddr_un address = KESTRO_TRY(socket_address(socket_path));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  unique_fd fd;
  for (;;) {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return os_err();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    fd.reset();
    // The running instance may have taken the lock but not be listening yet.
    if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR) {
      return Err(socket_path.string() + ": " + os_error_text(error));
    }
    if (remaining().count() <= 0) return Err(std::string(addons::kHandOverTimedOut));
    std::this_thread::sleep_for(kRetryPause);
  }
  const auto uid = peer_uid(fd.get());
  if (!uid || *uid != ::geteuid()) return Err(std::string(addons::kPeerNotSameUser));
  set_timeouts(fd.get(), remaining());
  if (!send_all(fd.get(), encode_launch(launch))) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Err(std::string(addons::kHandOverTimedOut));
    return Err(std::string(addons::kHandOverRefused));
  }
  (void)::shutdown(fd.get(), SHUT_WR);
  char ack = 0;
  ssize_t n;
  do {
    n = ::recv(fd.get(), &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Saved before the reset, since closing the descriptor may change errno.
  const int error = errno;
  fd.reset();
  // A close without an acknowledgement gives n == 0 and ends as refused, as does a wrong byte.
  if (n == 1 && ack == kAck) return {};
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Err(std::string(addons::kHandOverTimedOut));
  return Err(std::string(addons::kHandOverRefused));
}

void SecondLaunches::subscribe(Observer observer) {
  ThreadLock lock(mu_);
  observers_.push_back(std::make_shared<Observer>(std::move(observer)));
}

// Calls a copy of the list with the mutex released, so an observer may call subscribe itself. One
// added meanwhile gets the next launch, not this one.
void SecondLaunches::deliver(const Launch& launch) {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    ThreadLock lock(mu_);
    observers = observers_;
  }
  for (const auto& observer : observers) (*observer)(launch);
}

// Creates the shared object on first use, so a subscriber and the plugin meet at the same one
// whichever asks first.
SecondLaunches& second_launches(App& app) {
  if (auto* existing = app.try_state<SecondLaunches>()) return *existing;
  app.manage(std::make_shared<SecondLaunches>());
  return app.state<SecondLaunches>();
}

Plugin::Plugin(SecondLaunchCallback callback, Options options)
    : callback_(std::move(callback)), options_(std::move(options)) {}

// The listener goes first: its thread may be inside the callback.
Plugin::~Plugin() { listener_.reset(); }

Status Plugin::initialize(App& app) {
  SecondLaunches& observers = second_launches(app);
  std::filesystem::path dir;
  if (options_.dir) {
    dir = *options_.dir;
  } else {
    auto runtime = addons::private_runtime_dir(app.config().identifier);
    if (!runtime.ok()) {
      // Without a private folder the application still starts, with neither lock nor listener. A
      // failure to open or lock the file further down does fail initialize.
      std::fprintf(stderr, "kestro: running without the single-instance guard: %s\n",
                   runtime.error().c_str());
      return {};
    }
    dir = *runtime;
  }
  auto lock = KESTRO_TRY(InstanceLock::try_acquire(dir / "instance.lock"));
  if (lock) {
    lock_ = std::move(lock);
    App* owner = &app;
    // The callback runs on the listener's thread and keeps the plugin, the app and the observers
    // by address, so all three have to outlive the listener.
    listener_ = KESTRO_TRY(
        Listener::start(dir / "instance.sock", ::geteuid(), [this, owner, &observers](Launch launch) {
          if (callback_) callback_(*owner, launch.args, launch.cwd);
          observers.deliver(launch);
        }));
    return {};
  }

  Launch launch;
  if (options_.launch) {
    launch = *options_.launch;
  } else {
    launch.args = KESTRO_TRY(addons::own_arguments());
    launch.cwd = addons::current_directory();
  }
  // A failed hand-over is returned as an error; the process does not go on as a second instance.
  KESTRO_TRY(hand_over(dir / "instance.sock", launch, options_.hand_over_timeout));
  // An exit function that returns lets initialize succeed in a process that holds no lock.
  if (options_.exit) {
    options_.exit();
  } else {
    std::fflush(nullptr);
    std::exit(0);
  }
  return {};
}

}  // namespace kestro::framework::single_instance
