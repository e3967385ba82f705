// What the two worker threads of a Listen run (the segmenter and the decoder) share with the
// speech engine that drives them: the events they send it, the run's stop signal, the starting of
// named worker threads, and the Listen area's SpeechWorkers, which counts the live workers and
// lists the running engines, so that the area's stop ends every run and waits for the threads.
//
//   auto workers = std::make_shared<SpeechWorkers>(runtime);   // the voice component's
//   auto stop = new_stop_flag();
//   EngineRegistration registered(workers, stop);              // listed until it is dropped
//   auto [events, engine] = engine_channel();
//   auto thread = spawn_worker(kSegmenterThread, [=] { LiveDecoder live(workers); ... });
//   ...
//   bool ended = workers->release(std::chrono::seconds{5});    // at exit
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
#include "src/voice/transcript_store.h"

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

 private:
  std::atomic<bool> flag_{false};
  async::WatchSender<bool> signal_;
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

// A started worker thread. Dropping it joins the thread.
class WorkerThread {
 public:
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) noexcept = default;

  // Waits for the thread to end; true when its body ended by an exception (it panicked).
  bool join();

 private:
  friend Result<WorkerThread> spawn_worker(std::string_view, async::UniqueFunction<void()>);
  WorkerThread(async::OsThread thread, std::shared_ptr<std::atomic<bool>> panicked)
      : thread_(std::move(thread)), panicked_(std::move(panicked)) {}

  async::OsThread thread_;
  std::shared_ptr<std::atomic<bool>> panicked_;
};

// Starts `body` on a thread named `name` (cut to what Linux keeps; a naming failure is ignored).
// An exception escaping `body` ends the thread and is remembered for join(). Fails only when the
// system cannot create a thread, with could_not_start(the system's error text).
Result<WorkerThread> spawn_worker(std::string_view name, async::UniqueFunction<void()> body);

// The speech workers of the Listen area: the engines running now and the worker threads alive.
// The voice component owns one and hands it to every run; its stop releases them. Any thread.
class SpeechWorkers {
 public:
  // `runtime` (whose timers measure release's wait) outlives the object.
  explicit SpeechWorkers(async::Runtime& runtime);
  SpeechWorkers(const SpeechWorkers&) = delete;
  SpeechWorkers& operator=(const SpeechWorkers&) = delete;

  // Worker threads alive now.
  std::size_t live() const;
  // Engines listed now.
  std::size_t engines() const;

  // Raises the stop signal of every listed engine, then waits up to `limit` (on the runtime's
  // timers) for every worker thread to end. True when none is alive any more (at once when none
  // was). It does not wake a segmenter blocked on its capture channel: exit stops the capture
  // first, which ends that channel. Never on the runtime's own workers.
  bool release(std::chrono::nanoseconds limit);

 private:
  friend class LiveDecoder;
  friend class EngineRegistration;

  async::Runtime* runtime_;
  mutable std::mutex mutex_;  // guards engines_
  std::vector<StopFlag> engines_;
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
