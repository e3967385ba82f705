// Sample conversion for the speech pipeline: 16-bit PCM bytes to floats, and a rate converter that
// interpolates linearly between input samples after a windowed-sinc low-pass when it lowers the
// rate.
//
//   LinearResampler resampler(48'000, 16'000);     // 63 taps, cutoff 0.15 cycles per sample
//   auto out = resampler.push(pcm16_samples(bytes)); // one output per three inputs, in steady state
//
// A resampler belongs to one stream on one thread. It never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestro::voice {

// Consecutive little-endian signed 16-bit samples as floats scaled by 2^-15 (-32768 gives -1.0,
// 32767 gives 32767/32768). A trailing odd byte is ignored.
std::vector<float> pcm16_samples(std::span<const std::uint8_t> bytes);

// A symmetric Hamming-windowed sinc low-pass for lowering `input_rate` to `output_rate`: an odd
// number of taps (at least 63, 21 per whole ratio), cutoff 0.45 × output / input cycles per input
// sample, taps normalised to sum 1.
class FirLowPass {
 public:
  FirLowPass(std::uint32_t input_rate, std::uint32_t output_rate);

  const std::vector<float>& taps() const { return taps_; }
  // The cutoff in cycles per input sample.
  double cutoff() const { return cutoff_; }

 private:
  std::vector<float> taps_;
  double cutoff_ = 0;
};

class LinearResampler {
 public:
  // With a filter when input_rate > output_rate; its buffer then starts with (taps - 1) zeros.
  LinearResampler(std::uint32_t input_rate, std::uint32_t output_rate);

  // Returns the output the input allows. At a step of exactly 1.0, a copy of `input` (nothing is
  // kept); otherwise the input is buffered and `drain` answers.
  std::vector<float> push(std::span<const float> input);
  // The same, appending to `out` instead of returning a new list.
  void push(std::span<const float> input, std::vector<float>& out);
  // Every output sample the buffered input allows; the last position that still needs a following
  // sample for interpolation waits for the next push.
  std::vector<float> drain();
  void drain(std::vector<float>& out);

  // Input samples advanced per output sample.
  double step() const { return step_; }
  const std::optional<FirLowPass>& filter() const { return filter_; }
  // Input samples held (the zero history included).
  std::size_t buffered() const { return buffer_.size(); }
  // The fractional read position in the buffer, in input samples.
  double position() const { return position_; }

 private:
  float filtered(std::size_t k) const;

  std::vector<float> buffer_;
  std::optional<FirLowPass> filter_;
  double position_ = 0;
  double step_ = 1;
};

}  // namespace kestro::voice
