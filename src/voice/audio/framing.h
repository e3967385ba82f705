// Captured system audio cut into the speech pipeline's one format: 10 ms frames of 16 kHz mono
// float samples, each dated by the capture time of its first sample.
//
//   AudioFrames frames;                          // one per Listen run, on the segmenter thread
//   auto cut = frames.push(chunk);               // the frames this chunk completes, in time order
//   if (!cut) return fail(cut.error());          // a framing error ends the run
//
// Within one capture generation, gaps of more than 10 ms and at most 500 ms are filled with
// silence; a larger gap (or a chunk more than 10 ms early) restarts the stream and marks the next
// frame as a discontinuity. A new generation starts a new stream silently. Samples still pending
// at the end of a run are dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/core/result.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/resample.h"

namespace kestro::voice {

inline constexpr std::uint32_t kPipelineSampleRate = 16'000;
inline constexpr std::size_t kFrameSamples = 160;
inline constexpr std::uint64_t kFrameNanos = 10'000'000;
// Accepted capture rates, both ends included.
inline constexpr std::uint32_t kMinCaptureRate = 8'000;
inline constexpr std::uint32_t kMaxCaptureRate = 192'000;

// One 10 ms frame of 16 kHz audio.
struct Frame {
  std::array<float, kFrameSamples> samples{};
  // Capture-clock nanoseconds (since the capture origin) of the first sample.
  std::uint64_t start_ns = 0;
  // The first frame after a timing break restarted the stream.
  bool discontinuity = false;
};

class AudioFrames {
 public:
  // Frames the chunk; fails with one of the framing texts of speech_errors.h. A rejected chunk
  // leaves the state as it was, except that a chunk of a new generation has replaced the stream
  // before its byte count is checked.
  Result<std::vector<Frame>> push(const AudioChunk& chunk);

  std::optional<std::uint64_t> generation() const { return generation_; }

 private:
  struct Stream {
    Stream(std::uint32_t rate) : resampler(rate, kPipelineSampleRate), input_rate(rate) {}

    std::optional<std::uint64_t> expected_next_ns;
    LinearResampler resampler;
    std::deque<float> pending;
    std::uint64_t next_frame_ns = 0;
    std::uint32_t input_rate;
    bool discontinuity_pending = false;
  };

  std::optional<std::uint64_t> generation_;
  std::optional<Stream> stream_;
  std::vector<float> scratch_;
};

}  // namespace kestro::voice
