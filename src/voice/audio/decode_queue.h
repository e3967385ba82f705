// The queue between the segmenter thread, which pushes speech segments, and the decoder thread,
// which takes them for transcription. Segments that follow each other closely are merged into
// one job, so that short utterances are transcribed together; the queue refuses to hold more
// than about two minutes of untranscribed audio.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/transcripts/transcript_records.h"  // Source

namespace kestro::voice {

inline constexpr std::string_view kTranscriptionOverrun = "TRANSCRIPTION_OVERRUN";
// Untranscribed audio the queue holds at most: 119 s at 16 kHz.
inline constexpr std::size_t kQueueSampleLimit = 1'904'000;
// A segment merges into the last queued job only when it starts at most this long after it,
// the merged job spans at most kMergeSpanMs and holds at most kMergeSampleLimit samples.
inline constexpr std::uint64_t kMergeGapMs = 1'000;
inline constexpr std::uint64_t kMergeSpanMs = 8'000;
inline constexpr std::size_t kMergeSampleLimit = 336'000;
// Silence put between merged segments, at most.
inline constexpr std::uint64_t kMergeSilenceMs = 200;

// One unit of transcription work.
struct DecodeJob {
  // 16 kHz audio: the segment with up to 240 ms of the audio around it.
  std::vector<float> samples;
  // The segmenter's stream generation; jobs of different generations are never merged.
  std::uint64_t generation = 0;
  // Detected segments merged into this job.
  std::uint64_t segments = 1;
  // The segment's bounds on the capture clock (ms since the capture origin), without padding.
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  Source source = Source::system;
};

class DecodeQueue {
 public:
  // Merges `job` into the last queued job or appends it, and wakes a waiting pop. Fails with
  // kTranscriptionOverrun, dropping the job, when the queue would then hold more than
  // kQueueSampleLimit samples.
  Status push(DecodeJob job);
  // The front job; nothing once `stop` is set or the queue is closed (jobs left stay queued).
  // While the queue is empty it waits for a push or close().
  std::optional<DecodeJob> pop(const StopFlag& stop);
  // Ends every pop waiting now or later; the run's stop does this (close_when_stopped).
  void close();

  std::size_t size() const;
  std::size_t queued_samples() const;

 private:
  mutable ThreadMutex mutex_;
  std::condition_variable pushed_;
  std::deque<DecodeJob> jobs_ KESTRO_GUARDED_BY(mutex_);
  bool closed_ KESTRO_GUARDED_BY(mutex_) = false;
};

// Closes `queue` when `stop` is raised (at once when it already is), so that a decoder waiting on
// it wakes at once.
void close_when_stopped(const std::shared_ptr<DecodeQueue>& queue, const StopFlag& stop);

}  // namespace kestro::voice
