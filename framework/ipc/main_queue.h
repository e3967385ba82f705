// Work posted to the main thread. Tasks run in the order they were posted, on the GLib default
// main context, always later than the post (never inside it). Once the loop has ended the queue is
// closed: posts fail and queued tasks are dropped (destroyed without running).
//
// It is the only way onto the main thread: the application's post_to_main, the replies of
// commands, the add-ons, and, as the asynchronous runtime's main executor, async::run_on_main.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/async/main_executor.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "framework/ipc/errors.h"

namespace kestro::framework {

class MainQueue final : public async::MainExecutor, public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create();

  // Thread-safe. Fails with kEventLoopClosed once the queue is closed.
  Status post(async::UniqueFunction<void()> task) override;
  // Drops queued tasks and refuses new ones.
  void close();
  bool closed() const;

 private:
  MainQueue() = default;
  static int dispatch(void* data);
  void run_pending();

  mutable ThreadMutex mu_;  // guards everything below
  std::deque<async::UniqueFunction<void()>> tasks_ KESTRO_GUARDED_BY(mu_);
  bool scheduled_ KESTRO_GUARDED_BY(mu_) = false;
  bool closed_ KESTRO_GUARDED_BY(mu_) = false;
};

}  // namespace kestro::framework
