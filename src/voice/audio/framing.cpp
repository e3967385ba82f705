/*
 * Turns captured chunks of varying rate and size into fixed-size 16 kHz frames with start times. A
 * per-generation stream carries the resampler, the leftover samples and the expected time of the
 * next chunk from one push to the next, so chunks must arrive in capture order.
 */
#include "src/voice/audio/framing.h"

#include <algorithm>
#include <string>

#include "src/voice/audio/speech_errors.h"

namespace kestro::voice {
namespace {

// Jitter of up to 10 ms is ignored; a chunk up to 500 ms late has the gap filled with silence.
constexpr std::int64_t kJitterNanos = 10'000'000;
constexpr std::int64_t kLargestFilledGapNanos = 500'000'000;
// One sample at 16 kHz.
constexpr std::int64_t kPipelineSampleNanos = 62'500;

}  // namespace

Result<std::vector<Frame>> AudioFrames::push(const AudioChunk& chunk) {
  if (chunk.source == Source::microphone) return Err(std::string(speech_errors::kUnexpectedSource));
  if (chunk.sample_rate < kMinCaptureRate || chunk.sample_rate > kMaxCaptureRate) {
    return Err(std::string(speech_errors::kUnsupportedRate) + std::to_string(chunk.sample_rate) + " Hz");
  }
  // A new generation starts with fresh state, leftovers included; within a generation the rate may
  // not change.
  if (!generation_ || *generation_ != chunk.generation) {
    generation_ = chunk.generation;
    stream_.emplace(chunk.sample_rate);
  } else if (chunk.sample_rate != stream_->input_rate) {
    return Err(std::string(speech_errors::kFormatChanged));
  }
  if (chunk.samples.size() % 2 != 0) return Err(std::string(speech_errors::kIncompleteSample));

  Stream& stream = *stream_;
  const std::vector<float> samples = pcm16_samples(chunk.samples);
  if (stream.expected_next_ns) {
    // Converting the difference to signed makes an early chunk a negative gap.
    const auto gap = static_cast<std::int64_t>(chunk.captured_at - *stream.expected_next_ns);
    if (gap > kJitterNanos && gap <= kLargestFilledGapNanos) {
      // A 20 ms gap adds 20,000,000 / 62,500 = 320 zeros, which keeps the frame times continuous.
      stream.pending.insert(stream.pending.end(), static_cast<std::size_t>(gap / kPipelineSampleNanos), 0.0f);
    } else if (gap > kJitterNanos || gap < -kJitterNanos) {
      stream.discontinuity_pending = true;
      // Fresh resampler state and an empty buffer keep audio from both sides of the break out of
      // one frame.
      stream.resampler = LinearResampler(stream.input_rate, kPipelineSampleRate);
      stream.pending.clear();
    }
  }
  // 480 samples at 48,000 Hz put the next chunk 10 ms later.
  stream.expected_next_ns = chunk.captured_at + samples.size() * 1'000'000'000ULL / stream.input_rate;
  const std::uint64_t pending_ns = stream.pending.size() * static_cast<std::uint64_t>(kPipelineSampleNanos);
  // Pending samples precede this chunk: 160 of them move the next frame's start 10 ms before the
  // capture time.
  stream.next_frame_ns = chunk.captured_at > pending_ns ? chunk.captured_at - pending_ns : 0;

  scratch_.clear();
  stream.resampler.push(samples, scratch_);
  stream.pending.insert(stream.pending.end(), scratch_.begin(), scratch_.end());

  std::vector<Frame> frames;
  frames.reserve(stream.pending.size() / kFrameSamples);
  while (stream.pending.size() >= kFrameSamples) {
    Frame& frame = frames.emplace_back();
    std::copy_n(stream.pending.begin(), kFrameSamples, frame.samples.begin());
    stream.pending.erase(stream.pending.begin(), stream.pending.begin() + kFrameSamples);
    frame.start_ns = stream.next_frame_ns;
    frame.discontinuity = stream.discontinuity_pending;
    // Only the first frame after a break is marked. If this push completes no frame, the mark
    // waits for a later one.
    stream.discontinuity_pending = false;
    stream.next_frame_ns += kFrameNanos;
  }
  return frames;
}

}  // namespace kestro::voice
