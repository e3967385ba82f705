// Work posted to the main thread. Tasks run in the order they were posted, on the GLib default
// main context, always later than the post (never inside it). Once the loop has ended the queue is
// closed: posts fail and queued tasks are dropped.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/core/result.h"
#include "framework/errors.h"

namespace kestro::framework {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create();

  // Thread-safe. Fails with kEventLoopClosed once the queue is closed.
  Status post(std::function<void()> task);
  // Drops queued tasks and refuses new ones.
  void close();
  bool closed() const;

 private:
  MainQueue() = default;
  static int dispatch(void* data);
  void run_pending();

  mutable std::mutex mu_;  // guards everything below
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace kestro::framework
