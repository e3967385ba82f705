// The generic wait for an operation that reports its result through a completion, from any thread
// and possibly after the waiter has given up. Shared by both backends.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/core/thread_mutex.h"
#include "native/kestro_native.h"

namespace {

// What a started operation and its waiter share: the waiter may give up and return while the
// operation still holds its completion, so the cell lives until both have let go.
struct CompletionCell {
  kestro::ThreadMutex mutex;
  std::condition_variable finished;
  bool done KESTRO_GUARDED_BY(mutex) = false;
  int result KESTRO_GUARDED_BY(mutex) = 0;
};

void complete(void* completion_state, int result) {
  // The completion owns one reference to the cell, taken here and dropped on return.
  std::unique_ptr<std::shared_ptr<CompletionCell>> held(static_cast<std::shared_ptr<CompletionCell>*>(completion_state));
  CompletionCell& cell = **held;
  {
    kestro::ThreadLock lock(cell.mutex);
    if (cell.done) return;
    cell.done = true;
    cell.result = result;
  }
  cell.finished.notify_all();
}

}  // namespace

extern "C" int kestro_await_completion(kestro_completion_start start, void* context, uint64_t timeout_ms) {
  if (start == nullptr) return -1;
  auto cell = std::make_shared<CompletionCell>();
  start(context, &complete, new std::shared_ptr<CompletionCell>(cell));
  // A wait of centuries is a wait without end; the bound only keeps the clock arithmetic finite.
  constexpr uint64_t kLongestWaitMs = uint64_t{1} << 40;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
  kestro::ThreadLock lock(cell->mutex);
  while (!cell->done) {
    if (!lock.wait_until(cell->finished, deadline) && !cell->done) return -1;
  }
  return cell->result;
}
