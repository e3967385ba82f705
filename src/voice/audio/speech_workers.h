// What the two worker threads of a Listen run (the segmenter and the decoder) share with the
// speech engine that drives them: the events they send it, the run's stop signal, the starting of
// named worker threads, and the Listen area's SpeechWorkers, which counts the live workers, lists
// the running engines and keeps the threads' handles, so that the area's stop ends every run, waits
// for the threads and joins them.
//
//   auto workers = std::make_shared<SpeechWorkers>();          // the voice component's
//   auto stop = new_stop_flag();
//   EngineRegistration registered(workers, stop);              // listed until it is dropped
//   auto [events, engine] = engine_channel();
//   auto thread = workers->start(kSegmenterThread, [=] { LiveDecoder live(workers); ... });
//   ...
//   thread->join();                                            // at the run's end
//   bool ended = co_await workers->released(std::chrono::seconds{5});   // at exit
//   workers->join_or_let_go();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/thread.h"
#include "base/async/unique_function.h"
#include "base/async/watch.h"
#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "src/voice/transcripts/transcript_records.h"  // Source

namespace kestro::voice {

inline constexpr std::string_view kSegmenterThread = "kestro-voice-segmenter";
inline constexpr std::string_view kDecoderThread = "kestro-voice-decoder";
inline constexpr std::size_t kEngineChannelCapacity = 6;

// The stop signal of one run: the engine raises it when the run ends (and exit when the
// application does); the worker threads read it, and a task of the decoder waits for it, so that
// a retry wait or a running attempt ends as soon as it is raised. Any thread.
class RunStop {
 public:
  RunStop();
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  // Raises the signal (true) or lowers it again (false, before a run only).
  void store(bool stop, std::memory_order order = std::memory_order_seq_cst);
  bool load(std::memory_order order = std::memory_order_seq_cst) const { return flag_.load(order); }

  // Returns once the signal is raised (at once when it already is).
  asio::awaitable<void> raised();

  // Runs `wake` once, when the signal is raised (at once, on this thread, when it already is): for
  // a worker blocked on something of its own, which `wake` ends. On the raising thread.
  void when_raised(async::UniqueFunction<void()> wake);

 private:
  std::atomic<bool> flag_{false};
  async::WatchSender<bool> signal_;
  ThreadMutex mutex_;
  std::vector<async::UniqueFunction<void()>> wakers_ KESTRO_GUARDED_BY(mutex_);
};

// Set to ask both workers of a run to end; read with acquire ordering.
using StopFlag = std::shared_ptr<RunStop>;
StopFlag new_stop_flag();
inline bool stop_requested(const StopFlag& stop) { return stop->load(std::memory_order_acquire); }

// A worker's message to the engine loop.
struct EngineEvent {
  // The worker runs (the segmenter once its detector loaded, the decoder at once).
  struct Ready {};
  // A finished turn.
  struct Decoded {
    // Cleaned, never empty.
    std::string text;
    // Monotonic instant at which transcription of the job began.
    std::chrono::nanoseconds recognized_at{0};
    // Milliseconds on the capture clock.
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    Source source = Source::system;
  };
  // The worker failed; the message or code ends the run.
  struct Failed {
    std::string message;
  };
  // The decoder left its loop; always its last event.
  struct DecoderStopped {};

  std::variant<Ready, Decoded, Failed, DecoderStopped> kind;
};

using EngineSender = async::Sender<EngineEvent>;
using EngineReceiver = async::Receiver<EngineEvent>;

// The channel from the workers to the engine, with room for kEngineChannelCapacity events.
std::pair<EngineSender, EngineReceiver> engine_channel();

// "Could not start cloud transcription: {}".
std::string could_not_start(std::string_view system_error);

// A started worker thread. Copies share the one thread: the run that started it joins it at the
// run's end, and SpeechWorkers keeps a copy for the component's stop. The last copy dropped joins
// a thread nobody joined or let go.
class WorkerThread {
 public:
  // Waits for the thread to end; true when its body ended by an exception (it panicked). Any
  // copy, any number of times: one caller joins, the others wait for that join.
  bool join();
  // Whether the body has returned (the thread is ending; a join returns at once).
  bool ended() const;
  // Whether the thread has been joined or let go.
  bool released() const;
  // Lets a thread that nobody is joining run on without a handle; nothing when a join is under way
  // (that joiner ends it) or done.
  void let_go();

 private:
  friend Result<WorkerThread> spawn_worker(std::string_view, async::UniqueFunction<void()>);
  // What the body leaves; shared with the thread, which never holds the handle itself (so that the
  // last copy of the handle is never dropped on the thread it would join).
  struct Outcome {
    std::atomic<bool> panicked{false};
    std::atomic<bool> ended{false};
  };
  enum class Phase { running, joining, joined, let_go };
  struct Handle {
    ~Handle();
    ThreadMutex mutex;
    std::condition_variable joined;
    Phase phase KESTRO_GUARDED_BY(mutex) = Phase::running;
    // Touched only by the one caller that moved `phase` from running (to joining or let_go).
    async::OsThread thread;
    std::shared_ptr<Outcome> outcome;
  };
  explicit WorkerThread(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  std::shared_ptr<Handle> handle_;
};

// Starts `body` on a thread named `name` (cut to what Linux keeps; a naming failure is ignored).
// An exception escaping `body` ends the thread and is remembered for join(). Fails only when the
// system cannot create a thread, with could_not_start(the system's error text).
Result<WorkerThread> spawn_worker(std::string_view name, async::UniqueFunction<void()> body);

// The speech workers of the Listen area: the engines running now and the worker threads alive.
// The voice component owns one and hands it to every run; its stop releases them. Any thread.
class SpeechWorkers {
 public:
  SpeechWorkers();
  SpeechWorkers(const SpeechWorkers&) = delete;
  SpeechWorkers& operator=(const SpeechWorkers&) = delete;

  // Worker threads alive now.
  std::size_t live() const;
  // Engines listed now.
  std::size_t engines() const;

  // Raises the stop signal of every listed engine, then waits up to `limit` (on the runtime's
  // timers) for every worker thread to end. True when none is alive any more (at once when none
  // was). It does not wake a segmenter blocked on its capture channel: exit stops the capture
  // first, which ends that channel.
  asio::awaitable<bool> released(std::chrono::nanoseconds limit);

  // Starts a worker thread (spawn_worker) and keeps a copy of its handle for the component's stop.
  Result<WorkerThread> start(std::string_view name, async::UniqueFunction<void()> body);
  // At exit, after released(): joins every kept thread whose body has returned and lets go of the
  // others, which exit does not wait for (they own what they use, and the process ends under
  // them). How many were let go (or are being joined by their run).
  std::size_t join_or_let_go();

 private:
  friend class LiveDecoder;
  friend class EngineRegistration;

  mutable ThreadMutex mutex_;
  std::vector<StopFlag> engines_ KESTRO_GUARDED_BY(mutex_);
  std::vector<WorkerThread> threads_ KESTRO_GUARDED_BY(mutex_);
  async::WatchSender<std::size_t> live_;
};

// Counts a worker thread as live in `workers` (none: not counted) for as long as it exists: the
// first thing a worker body makes, so that the count falls when the thread ends, however it ends.
class LiveDecoder {
 public:
  explicit LiveDecoder(std::shared_ptr<SpeechWorkers> workers);
  ~LiveDecoder();
  LiveDecoder(const LiveDecoder&) = delete;
  LiveDecoder& operator=(const LiveDecoder&) = delete;

 private:
  std::shared_ptr<SpeechWorkers> workers_;
};

// Lists a running engine's stop signal in `workers` (none: not listed). Dropping the registration
// raises the signal and unlists every entry of that same signal.
class EngineRegistration {
 public:
  EngineRegistration(std::shared_ptr<SpeechWorkers> workers, StopFlag stop);
  ~EngineRegistration();
  EngineRegistration(const EngineRegistration&) = delete;
  EngineRegistration& operator=(const EngineRegistration&) = delete;

  const StopFlag& stop() const { return stop_; }

 private:
  std::shared_ptr<SpeechWorkers> workers_;
  StopFlag stop_;
};

}  // namespace kestro::voice
