// Counting semaphore. Acquires are served in arrival order: a request for more permits than are
// free holds back the requests queued after it. try_acquire never jumps the queue. Acquiring is
// cancellation-safe: a cancelled waiter takes no permit, and permits handed to a waiter that turns
// out to be cancelled go back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

namespace kestro::async {

namespace detail {
struct SemaphoreState;
}

// Permits held; they go back to the semaphore when the permit object is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget();

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);
  void release();

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();  // tasks still waiting resume with operation_aborted
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<SemaphorePermit> acquire(std::size_t count = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t count = 1);

  void add_permits(std::size_t count);
  std::size_t available_permits() const;
  // Tasks waiting now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace kestro::async
