// Single instance: one running copy of the application per user session.
//
// The first process takes a lock file in its private runtime folder ($XDG_RUNTIME_DIR/<identifier>,
// mode 0700) and listens on an AF_UNIX socket beside it (mode 0600). A later launch finds the lock
// taken, connects, hands over its arguments and working folder, waits for the acknowledgement and
// exits. The running process checks the peer credentials of every connection (same user only) and
// calls the add-on's callback on the add-on's own thread, then the observers (the deep-link add-on).
//
// The lock is a POSIX record lock on a close-on-exec descriptor: child processes never hold it, so
// a helper that outlives the application cannot keep later launches from starting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/core/unique_fd.h"
#include "framework/addons/launch_message.h"
#include "framework/plugin.h"

namespace kestro::framework::single_instance {

// The lock that makes a process the running instance. Held until destroyed (or the process ends).
class InstanceLock {
 public:
  // nullptr when another process holds the lock; an error when the file cannot be opened.
  static Result<std::unique_ptr<InstanceLock>> try_acquire(const std::filesystem::path& file);

 private:
  explicit InstanceLock(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;
};

// The running instance's socket. Each connection of a process of `owner` delivers one Launch to
// `on_launch`, on the listener's thread, after the sender got its acknowledgement; connections of
// other users are closed unread. A sender has kMessageDeadline from the moment it was accepted for
// its whole message, then it is cut off unanswered. Several senders are read at once (up to
// kMaxSenders; more wait to be accepted), so one that sends slowly holds up nobody else.
class Listener {
 public:
  using OnLaunch = std::function<void(Launch)>;
  static constexpr std::chrono::milliseconds kMessageDeadline{2000};
  static constexpr std::size_t kMaxSenders = 8;

  static Result<std::unique_ptr<Listener>> start(const std::filesystem::path& socket_path, uid_t owner,
                                                 OnLaunch on_launch);
  // Stops listening, waits for the thread and removes the socket file.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  Listener(std::filesystem::path path, unique_fd socket_fd, unique_fd wake_read, unique_fd wake_write,
           uid_t owner, OnLaunch on_launch);
  struct Sender;
  void serve();
  // Takes what `sender` has sent; once it is all there, answers and delivers it. False when the
  // connection is done with (answered or dropped).
  bool receive(Sender& sender);

  std::filesystem::path path_;
  unique_fd socket_fd_;
  unique_fd wake_read_;
  unique_fd wake_write_;
  uid_t owner_;
  OnLaunch on_launch_;
  std::thread thread_;
};

// Hands `launch` to the instance listening at `socket_path`, retrying while the socket is not there
// yet, for at most `timeout`. Fails with kHandOverRefused when the instance closed without an
// acknowledgement, kHandOverTimedOut when none answered, kPeerNotSameUser for a foreign socket.
Status hand_over(const std::filesystem::path& socket_path, const Launch& launch,
                 std::chrono::milliseconds timeout);

// Observers of second launches, a state object shared by the add-ons that need them.
class SecondLaunches {
 public:
  using Observer = std::function<void(const Launch&)>;
  void subscribe(Observer observer);
  // Calls every observer, in the order they subscribed.
  void deliver(const Launch& launch);

 private:
  ThreadMutex mu_;  // guards observers_
  std::vector<std::shared_ptr<Observer>> observers_ KESTRO_GUARDED_BY(mu_);
};

// The application's SecondLaunches, registered on first use (main thread, while building).
SecondLaunches& second_launches(App& app);

// The callback of the add-on: the application, the second process's arguments and its working
// folder. Called on the add-on's own thread.
using SecondLaunchCallback = std::function<void(App&, std::vector<std::string>, std::string)>;

struct Options {
  // Where the lock and the socket live; default private_runtime_dir(identifier).
  std::optional<std::filesystem::path> dir;
  // What this process hands over when it is a second launch; default its own.
  std::optional<Launch> launch;
  std::chrono::milliseconds hand_over_timeout{2000};
  // What a second launch does once its arguments were handed over; default std::exit(0).
  std::function<void()> exit;
};

class Plugin final : public framework::Plugin {
 public:
  explicit Plugin(SecondLaunchCallback callback, Options options = {});
  ~Plugin() override;

  std::string_view name() const override { return "single-instance"; }
  // Becomes the running instance, or hands over and ends the process. Without a usable runtime
  // folder the application runs unguarded (a line on standard error says so). A running instance
  // that does not take the hand-over fails the initialisation.
  Status initialize(App& app) override;

  // True once this process is the running instance.
  bool primary() const { return listener_ != nullptr; }

 private:
  SecondLaunchCallback callback_;
  Options options_;
  std::unique_ptr<InstanceLock> lock_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace kestro::framework::single_instance
