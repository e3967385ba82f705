// The segmenter thread of a Listen run ("kestro-voice-segmenter"): frames the captured audio,
// runs voice-activity detection over it, keeps a ring of recent 16 kHz audio and cuts every
// detected speech segment out of it, with 240 ms of the audio around it, as a job for the decoder.
// It publishes whether speech is in progress and how far speech has been queued, and measures its
// own load: a breadcrumb when the capture backlog reaches a new high of at least a second, and the
// run's peak values for the session report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/async/channel.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/decode_queue.h"
#include "src/voice/audio/speech_activity.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/audio/vad.h"

namespace kestro::voice {

inline constexpr std::string_view kSegmenterBreadcrumb = "voice.segmenter";
// Audio kept around a segment: 240 ms at 16 kHz, on each side.
inline constexpr std::uint64_t kSegmentPadding = 3'840;
// The ring holds at most 45 s of audio outside speech.
inline constexpr std::size_t kRingLimit = 720'000;
// A load window closes after this many whole seconds.
inline constexpr std::chrono::seconds kLoadWindow{5};
// Capture backlog per detector batch step, and the most steps.
inline constexpr std::uint64_t kBacklogPerStepMs = 256;
inline constexpr std::uint64_t kMaxDetectorSteps = 8;

// The detector batch steps for a capture backlog: 1 below 256 ms, then one per 256 ms up to 8.
std::uint64_t batch_steps_for(std::uint64_t backlog_ms);

// Speech segments cut out of a ring of recent audio. Sample indices count from the last reset,
// as the detector's positions do.
class Segmenter {
 public:
  // Appends 16 kHz samples to the ring.
  void append(std::span<const float> samples);
  // The jobs for `events`, in order: each End gives the segment with up to kSegmentPadding
  // samples on either side, as far as the ring holds them, times in ms since the reset, generation
  // 0. The ring then keeps the audio from the segment's end on, for the next segment's padding.
  std::vector<DecodeJob> jobs_for(std::span<const SpeechEvent> events);
  // Keeps the ring at kRingLimit samples, but never drops the padding before open speech.
  void trim();
  // Empties the ring and goes back to index 0, not in speech.
  void reset();

  bool in_speech() const { return in_speech_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t base() const { return base_; }
  std::size_t ring_size() const { return ring_.size(); }

 private:
  void drop_front(std::uint64_t count);

  bool in_speech_ = false;
  std::uint64_t speech_start_ = 0;
  std::deque<float> ring_;
  std::uint64_t base_ = 0;
  std::uint64_t total_ = 0;
};

// The peaks of the current (or last) segmenter run, for the session report. The segmenter thread
// raises them; any thread reads them.
class SegmenterPeaks {
 public:
  void raise_backlog(std::uint64_t ms) { raise(backlog_ms_, ms); }
  void raise_busy(std::uint64_t percent) { raise(busy_percent_, percent); }
  void raise_batch_steps(std::uint64_t steps) { raise(batch_steps_, steps); }
  // {"maxBacklogMs", "busyPercent", "maxBatchSteps"}, unsigned integers in that order.
  json::Value to_json() const;
  // Cleared when a segmenter starts.
  void reset();

 private:
  static void raise(std::atomic<std::uint64_t>& cell, std::uint64_t value);

  std::atomic<std::uint64_t> backlog_ms_{0};
  std::atomic<std::uint64_t> busy_percent_{0};
  std::atomic<std::uint64_t> batch_steps_{0};
};

// The segmenter's load over one measurement window at a time.
class SegmenterLoad {
 public:
  // `peaks` (none: not kept) outlives the load.
  explicit SegmenterLoad(std::chrono::nanoseconds now, SegmenterPeaks* peaks = nullptr)
      : peaks_(peaks), window_start_(now) {}

  // One chunk processed: its time, the capture backlog seen with it and the batch steps used.
  // Also raises the run's peaks of backlog and steps.
  void account(std::chrono::nanoseconds elapsed, std::uint64_t backlog_ms, std::uint64_t batch_steps);
  // True once the window has lasted kLoadWindow whole seconds.
  bool window_done(std::chrono::nanoseconds now) const;
  // Ends the window: raises the peak busy percent, records a breadcrumb when the window's backlog
  // exceeds every backlog reported before (at least 1,000 ms), and starts the next window.
  void close_window(std::chrono::nanoseconds now);

  bool busy() const { return busy_ > std::chrono::nanoseconds::zero(); }

 private:
  SegmenterPeaks* peaks_;
  std::uint64_t max_backlog_ms_ = 0;
  std::uint64_t max_batch_steps_ = 1;
  std::uint64_t reported_backlog_ = 999;
  std::chrono::nanoseconds window_start_;
  std::chrono::nanoseconds busy_{0};
  std::chrono::nanoseconds slowest_{0};
};

// What the segmenter thread works with.
struct SegmenterRun {
  std::filesystem::path model_path;
  async::Receiver<AudioChunk> chunks;
  std::shared_ptr<DecodeQueue> queue;
  EngineSender events;
  std::shared_ptr<SpeechActivity> activity;
  StopFlag stop;
  // Opens the detector (none: the model at `model_path` with one thread). Tests script one.
  std::function<Result<StreamingVad>()> open_detector;
  // The monotonic clock of the load windows.
  const time::Clock* clock = &time::system_clock();
  // Where the run's peak load is kept; none: not kept.
  std::shared_ptr<SegmenterPeaks> peaks;
  // Counts the thread as live; none: not counted.
  std::shared_ptr<SpeechWorkers> workers;
};

// The thread body: returns when the run ends (stop flag, capture channel closed, or an error,
// which goes to the engine as Failed).
void run_segmenter(SegmenterRun run);

}  // namespace kestro::voice
