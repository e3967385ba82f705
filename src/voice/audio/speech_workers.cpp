/*
 * Holds the thread and stop bookkeeping shared by the runs. RunStop offers one signal in three
 * forms: an atomic flag for polling threads, a watch for coroutines and callbacks for workers
 * blocked elsewhere. WorkerThread lets several copies share one system thread, with a phase that
 * decides who joins or detaches it. SpeechWorkers collects stop signals, handles and a live count,
 * which EngineRegistration and LiveDecoder keep current through their lifetimes; at exit
 * released() comes first, then join_or_let_go().
 */
#include "src/voice/audio/speech_workers.h"

#include <algorithm>
#include <vector>

#include "base/async/task.h"
#include "base/async/time.h"

namespace kestro::voice {

RunStop::RunStop() : signal_(async::watch(false).first) {}

void RunStop::store(bool stop, std::memory_order order) {
  // The flag is set before the lock is taken. A when_raised that locked earlier has its waker in
  // the list swapped out below; one that locks later sees the flag and runs its waker itself, so
  // none is lost.
  flag_.store(stop, order);
  std::vector<async::UniqueFunction<void()>> waking;
  if (stop) {
    ThreadLock lock(mutex_);
    waking.swap(wakers_);
  }
  signal_.send_replace(stop);
  // Called without the mutex, so a waker may use this object again without deadlock. The swap
  // emptied the list, so a second raise does not run them twice.
  for (auto& wake : waking) wake();
}

void RunStop::when_raised(async::UniqueFunction<void()> wake) {
  {
    ThreadLock lock(mutex_);
    if (!flag_.load(std::memory_order_acquire)) {
      wakers_.push_back(std::move(wake));
      return;
    }
  }
  wake();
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

WorkerThread::Handle::~Handle() {
  // The last copy: a thread nobody joined or let go is joined here, as a dropped thread always was.
  thread.join();
}

bool WorkerThread::join() {
  Handle& handle = *handle_;
  ThreadLock lock(handle.mutex);
  // The first caller to find the thread running becomes its joiner. It gives up the mutex while it
  // blocks, so ended(), released() and let_go() on other copies still answer.
  if (handle.phase == Phase::running) {
    handle.phase = Phase::joining;
    lock.unlock();
    handle.thread.join();
    lock.lock();
    handle.phase = Phase::joined;
    handle.joined.notify_all();
  }
  // Another copy is joining: its join ends as soon as the thread does.
  while (handle.phase == Phase::joining) lock.wait(handle.joined);
  return handle.outcome->panicked.load();
}

bool WorkerThread::ended() const { return handle_->outcome->ended.load(std::memory_order_acquire); }

bool WorkerThread::released() const {
  ThreadLock lock(handle_->mutex);
  // A join under way does not count, so SpeechWorkers keeps its copy until the thread is really
  // gone.
  return handle_->phase == Phase::joined || handle_->phase == Phase::let_go;
}

void WorkerThread::let_go() {
  ThreadLock lock(handle_->mutex);
  if (handle_->phase != Phase::running) return;
  handle_->phase = Phase::let_go;
  handle_->thread.detach();
}

Result<WorkerThread> spawn_worker(std::string_view name, async::UniqueFunction<void()> body) {
  auto outcome = std::make_shared<WorkerThread::Outcome>();
  auto run = [body = std::move(body), outcome]() mutable {
    try {
      body();
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is kept as a
      // flag for join() to report.
      outcome->panicked.store(true);
    }
    // Stored last and with release ordering: whoever reads true with acquire also sees `panicked`
    // and what the body wrote.
    outcome->ended.store(true, std::memory_order_release);
  };
  auto started = async::start_thread(name, std::move(run));
  if (!started) return Err(could_not_start(started.error()));
  auto handle = std::make_shared<WorkerThread::Handle>();
  handle->thread = std::move(started).value();
  handle->outcome = std::move(outcome);
  return WorkerThread(std::move(handle));
}

SpeechWorkers::SpeechWorkers() : live_(async::watch<std::size_t>(0).first) {}

std::size_t SpeechWorkers::live() const { return *live_.borrow(); }

std::size_t SpeechWorkers::engines() const {
  ThreadLock lock(mutex_);
  return engines_.size();
}

namespace {

asio::awaitable<void> none_alive(async::WatchReceiver<std::size_t> live) {
  (void)co_await live.wait_for([](std::size_t count) { return count == 0; });
}

}  // namespace

asio::awaitable<bool> SpeechWorkers::released(std::chrono::nanoseconds limit) {
  std::vector<StopFlag> running;
  {
    ThreadLock lock(mutex_);
    // Works on a copy: raising a signal runs wakers, and ending runs need this mutex to unlist
    // themselves.
    running = engines_;
  }
  for (const auto& stop : running) stop->store(true, std::memory_order_release);
  if (live() == 0) co_return true;
  // A limit beyond a day is a day, so that the deadline cannot overflow.
  const auto bound = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours{24});
  auto waiting = async::timeout(bound, none_alive(live_.subscribe()));
  Status ended = co_await std::move(waiting);
  // The count is read again because a worker may have started since the wait ended.
  co_return ended.ok() && live() == 0;
}

Result<WorkerThread> SpeechWorkers::start(std::string_view name, async::UniqueFunction<void()> body) {
  auto started = spawn_worker(name, std::move(body));
  if (!started) return started;
  ThreadLock lock(mutex_);
  // Handles already joined or let go are dropped at each start, so the list does not grow with
  // every run.
  std::erase_if(threads_, [](const WorkerThread& thread) { return thread.released(); });
  threads_.push_back(*started);
  return started;
}

std::size_t SpeechWorkers::join_or_let_go() {
  std::vector<WorkerThread> threads;
  {
    ThreadLock lock(mutex_);
    // The list is taken out first so that no join happens under the mutex.
    threads.swap(threads_);
  }
  std::size_t left = 0;
  for (WorkerThread& thread : threads) {
    if (thread.ended()) {
      (void)thread.join();
    } else {
      thread.let_go();
      ++left;
    }
  }
  return left;
}

LiveDecoder::LiveDecoder(std::shared_ptr<SpeechWorkers> workers) : workers_(std::move(workers)) {
  if (workers_) workers_->live_.send_if_modified([](std::size_t& count) {
    ++count;
    return true;
  });
}

LiveDecoder::~LiveDecoder() {
  if (workers_) workers_->live_.send_if_modified([](std::size_t& count) {
    // Returning false reports no change. The check also keeps the unsigned count from wrapping
    // below zero.
    if (count == 0) return false;
    --count;
    return true;
  });
}

EngineRegistration::EngineRegistration(std::shared_ptr<SpeechWorkers> workers, StopFlag stop)
    : workers_(std::move(workers)), stop_(std::move(stop)) {
  if (!workers_) return;
  ThreadLock lock(workers_->mutex_);
  workers_->engines_.push_back(stop_);
}

EngineRegistration::~EngineRegistration() {
  // Raised even when there are no workers to unlist from, and before unlisting.
  stop_->store(true, std::memory_order_release);
  if (!workers_) return;
  ThreadLock lock(workers_->mutex_);
  // Shared pointers compare by address, so only entries of this very signal go.
  std::erase(workers_->engines_, stop_);
}

}  // namespace kestro::voice
