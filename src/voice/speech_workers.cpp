#include "src/voice/speech_workers.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestro::voice {
namespace {

// The engines running now. Never held while the live-worker lock is taken, nor the other way.
struct Engines {
  std::mutex mutex;  // guards flags
  std::vector<StopFlag> flags;
};

Engines& engines() {
  static Engines* instance = new Engines;
  return *instance;
}

struct LiveWorkers {
  std::mutex mutex;  // guards count
  std::condition_variable ended;
  std::size_t count = 0;
};

LiveWorkers& live() {
  static LiveWorkers* instance = new LiveWorkers;
  return *instance;
}

}  // namespace

StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::pair<EngineSender, EngineReceiver> engine_channel() {
  return async::channel<EngineEvent>(kEngineChannelCapacity);
}

std::string could_not_start(std::string_view system_error) {
  return "Could not start cloud transcription: " + std::string(system_error);
}

bool WorkerThread::join() {
  thread_.join();
  return panicked_ && panicked_->load();
}

Result<WorkerThread> spawn_worker(std::string_view name, async::UniqueFunction<void()> body) {
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  auto run = [body = std::move(body), panicked]() mutable {
    try {
      body();
    } catch (...) {
      panicked->store(true);
    }
  };
  auto started = async::start_thread(name, std::move(run));
  if (!started) return Err(could_not_start(started.error()));
  return WorkerThread(std::move(started).value(), std::move(panicked));
}

LiveDecoder::LiveDecoder() {
  auto& workers = live();
  std::lock_guard lock(workers.mutex);
  ++workers.count;
}

LiveDecoder::~LiveDecoder() {
  auto& workers = live();
  {
    std::lock_guard lock(workers.mutex);
    if (workers.count > 0) --workers.count;
  }
  workers.ended.notify_all();
}

std::size_t live_workers() {
  auto& workers = live();
  std::lock_guard lock(workers.mutex);
  return workers.count;
}

EngineRegistration::EngineRegistration(StopFlag stop) : stop_(std::move(stop)) {
  auto& list = engines();
  std::lock_guard lock(list.mutex);
  list.flags.push_back(stop_);
}

EngineRegistration::~EngineRegistration() {
  stop_->store(true, std::memory_order_release);
  auto& list = engines();
  std::lock_guard lock(list.mutex);
  std::erase(list.flags, stop_);
}

std::size_t registered_engines() {
  auto& list = engines();
  std::lock_guard lock(list.mutex);
  return list.flags.size();
}

bool release_before_exit(std::chrono::nanoseconds limit) {
  {
    auto& list = engines();
    std::lock_guard lock(list.mutex);
    for (const auto& flag : list.flags) flag->store(true, std::memory_order_release);
  }
  // A limit beyond a day is a day, so that the deadline cannot overflow.
  const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(limit, std::chrono::hours{24});
  auto& workers = live();
  std::unique_lock lock(workers.mutex);
  return workers.ended.wait_until(lock, deadline, [&] { return workers.count == 0; });
}

}  // namespace kestro::voice
