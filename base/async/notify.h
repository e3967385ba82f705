// Notify: wakes tasks waiting for an event.
//
//  - notify_one() wakes the longest-waiting task; when none waits it stores one permit, so the
//    next notified() returns at once. At most one permit is stored: repeated notifications
//    without a waiter count as one.
//  - notify_waiters() wakes every task waiting at that moment and stores nothing.
//
// A notified() cancelled while waiting leaves no trace; one cancelled just after being woken by
// notify_one() passes the notification on, so it is never lost.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

namespace kestro::async {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();
  ~Notify();  // tasks still waiting resume with operation_aborted
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  asio::awaitable<void> notified();

  // Tasks waiting now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace kestro::async
