/*
 * Connects the worker threads of a run with whoever has to end them. An engine lists its stop
 * signal through EngineRegistration and each worker body counts itself through LiveDecoder;
 * release() raises the listed signals and then waits for the count to reach zero. The list is
 * guarded by a mutex, while the count lives in a watch channel so that it can be awaited.
 */
#include "src/voice/speech_workers.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/async/task.h"

namespace kestro::voice {

RunStop::RunStop() : signal_(async::watch(false).first) {}

void RunStop::store(bool stop, std::memory_order order) {
  // The flag is set before the waiters are woken, so code resuming from raised() does not read a
  // stale false from load().
  flag_.store(stop, order);
  signal_.send_replace(stop);
}

asio::awaitable<void> RunStop::raised() {
  async::WatchReceiver<bool> receiver = signal_.subscribe();
  // The sender lives as long as this object, so the wait ends only once the signal is raised.
  (void)co_await receiver.wait_for([](bool stop) { return stop; });
}

StopFlag new_stop_flag() { return std::make_shared<RunStop>(); }

std::pair<EngineSender, EngineReceiver> engine_channel() {
  return async::channel<EngineEvent>(kEngineChannelCapacity);
}

std::string could_not_start(std::string_view system_error) {
  return "Could not start cloud transcription: " + std::string(system_error);
}

bool WorkerThread::join() {
  thread_.join();
  // Read only after the join, because the body can fail up to its last moment.
  return panicked_ && panicked_->load();
}

Result<WorkerThread> spawn_worker(std::string_view name, async::UniqueFunction<void()> body) {
  // Shared by the thread and its WorkerThread, so the flag stays valid whichever of the two goes
  // first.
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  auto run = [body = std::move(body), panicked]() mutable {
    try {
      body();
    } catch (...) {
      // The exception stops here and its message is lost; what remains is the flag that join()
      // returns.
      panicked->store(true);
    }
  };
  auto started = async::start_thread(name, std::move(run));
  if (!started) return Err(could_not_start(started.error()));
  return WorkerThread(std::move(started).value(), std::move(panicked));
}

SpeechWorkers::SpeechWorkers(async::Runtime& runtime)
    : runtime_(&runtime), live_(async::watch<std::size_t>(0).first) {}

std::size_t SpeechWorkers::live() const { return *live_.borrow(); }

std::size_t SpeechWorkers::engines() const {
  std::lock_guard lock(mutex_);
  return engines_.size();
}

bool SpeechWorkers::release(std::chrono::nanoseconds limit) {
  std::vector<StopFlag> running;
  {
    std::lock_guard lock(mutex_);
    running = engines_;
  }
  // Raised from a copy, outside the lock: raising wakes waiters, and an engine that ends in
  // response needs the same mutex to unlist itself.
  for (const auto& stop : running) stop->store(true, std::memory_order_release);
  if (live() == 0) return true;
  // The receiver is a parameter, not a capture, so that it lives in the coroutine's own frame
  // across the wait.
  auto ended = [](async::WatchReceiver<std::size_t> live) -> asio::awaitable<void> {
    (void)co_await live.wait_for([](std::size_t count) { return count == 0; });
  };
  // A limit beyond a day is a day, so that the deadline cannot overflow.
  const auto bound = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours{24});
  // The count is read again because a new worker may have counted itself after the wait saw zero;
  // release then reports false.
  return async::block_on(*runtime_, ended(live_.subscribe()), bound).ok() && live() == 0;
}

LiveDecoder::LiveDecoder(std::shared_ptr<SpeechWorkers> workers) : workers_(std::move(workers)) {
  if (workers_) workers_->live_.send_if_modified([](std::size_t& count) {
    ++count;
    return true;
  });
}

LiveDecoder::~LiveDecoder() {
  if (workers_) workers_->live_.send_if_modified([](std::size_t& count) {
    // The count is unsigned, so taking one from 0 would wrap to a huge number and release() would
    // wait out its whole limit.
    if (count == 0) return false;
    --count;
    return true;
  });
}

EngineRegistration::EngineRegistration(std::shared_ptr<SpeechWorkers> workers, StopFlag stop)
    : workers_(std::move(workers)), stop_(std::move(stop)) {
  if (!workers_) return;
  std::lock_guard lock(workers_->mutex_);
  workers_->engines_.push_back(stop_);
}

EngineRegistration::~EngineRegistration() {
  // Raised before unlisting, so an engine absent from the list has already been told to stop. A
  // release() in between merely raises it again.
  stop_->store(true, std::memory_order_release);
  if (!workers_) return;
  std::lock_guard lock(workers_->mutex_);
  std::erase(workers_->engines_, stop_);
}

}  // namespace kestro::voice
