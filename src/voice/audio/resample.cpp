/*
 * Turns PCM bytes into floats and changes their rate by stepping a fractional read position
 * through a buffer. Each output blends two neighbouring input samples, low-passed first when the
 * rate goes down. Buffer and position carry over from push to push, so chunk borders leave no
 * seam, and the chunks of a stream must arrive in order.
 */
#include "src/voice/audio/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestro::voice {

std::vector<float> pcm16_samples(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                                 static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
    // A float holds every 16-bit value exactly and the factor is a power of two, so the scaling
    // rounds nothing.
    samples[i] = static_cast<float>(value) * (1.0f / 32768.0f);
  }
  return samples;
}

FirLowPass::FirLowPass(std::uint32_t input_rate, std::uint32_t output_rate) {
  const double ratio = std::ceil(static_cast<double>(input_rate) / static_cast<double>(output_rate));
  // From 96 kHz to 16 kHz the ratio is 6, giving 126 taps, which `| 1` below makes 127. An odd
  // count puts the centre on a tap.
  auto taps = static_cast<std::size_t>(ratio) * 21;
  if (taps <= 63) taps = 63;
  const std::size_t n = taps | 1;
  cutoff_ = 0.45 * static_cast<double>(output_rate) / static_cast<double>(input_rate);
  const double centre = static_cast<double>(n - 1) / 2.0;
  taps_.resize(n);
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i) - centre;
    // At the centre tap d is 0 and the formula would give 0 / 0; its limit there is 2 * cutoff.
    const double sinc = std::abs(d) < 2.220446049250313e-16
                            ? 2.0 * cutoff_
                            : std::sin(2.0 * std::numbers::pi * cutoff_ * d) / (std::numbers::pi * d);
    const double window = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                 static_cast<double>(n - 1));
    taps_[i] = static_cast<float>(sinc * window);
    sum += taps_[i];
  }
  // With a sum of 1, a constant input keeps its level.
  for (auto& tap : taps_) tap /= sum;
}

LinearResampler::LinearResampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : step_(static_cast<double>(input_rate) / static_cast<double>(output_rate)) {
  if (input_rate > output_rate) {
    filter_.emplace(input_rate, output_rate);
    // The zeros stand in for samples before the stream began, so the first real sample already has
    // a full window.
    buffer_.assign(filter_->taps().size() - 1, 0.0f);
  }
}

std::vector<float> LinearResampler::push(std::span<const float> input) {
  std::vector<float> out;
  push(input, out);
  return out;
}

void LinearResampler::push(std::span<const float> input, std::vector<float>& out) {
  if (step_ == 1.0) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  buffer_.insert(buffer_.end(), input.begin(), input.end());
  drain(out);
}

std::vector<float> LinearResampler::drain() {
  std::vector<float> out;
  drain(out);
  return out;
}

// The filter's output for the window of the buffer that starts at `k`.
float LinearResampler::filtered(std::size_t k) const {
  if (!filter_) return buffer_[k];
  const auto& taps = filter_->taps();
  const std::size_t n = taps.size();
  // Points at the newest sample of the window; the loop walks back from it to `k`.
  const float* window = buffer_.data() + k + n - 1;
  float sum = 0;
  for (std::size_t j = 0; j < n; ++j) sum += taps[j] * window[-static_cast<std::ptrdiff_t>(j)];
  return sum;
}

void LinearResampler::drain(std::vector<float>& out) {
  const std::size_t history = filter_ ? filter_->taps().size() - 1 : 0;
  const std::size_t available = buffer_.size() - history;
  out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(available) / step_) + 1);
  while (position_ < static_cast<double>(available)) {
    const auto u = static_cast<std::size_t>(std::floor(position_));
    // Interpolation needs the sample after `u`. From 8 to 16 kHz (step 0.5), a first push of 80
    // samples yields 158 outputs, and sample 79 waits for the next push.
    if (u + 1 >= available) break;
    const float here = filtered(u);
    const auto frac = static_cast<float>(position_ - static_cast<double>(u));
    out.push_back(frac == 0.0f ? here : here + (filtered(u + 1) - here) * frac);
    position_ += step_;
  }
  // The position can pass the end: with step 12 and 10 samples available it reaches 12, so 10 are
  // dropped and 2 carries over. The cap also keeps the filter history in the buffer.
  const std::size_t consumed = std::min(static_cast<std::size_t>(std::floor(position_)), available);
  if (consumed > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    position_ -= static_cast<double>(consumed);
  }
}

}  // namespace kestro::voice
