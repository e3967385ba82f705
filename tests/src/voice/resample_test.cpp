// 16-bit samples to floats, the low-pass design and the linear resampler at the rates capture
// devices run at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

#include "src/voice/audio/resample.h"

namespace kestro::voice {
namespace {

TEST(Pcm16Samples, ReadsLittleEndianSignedSamplesScaledByTwoToTheMinus15) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x40, 0xff, 0xff, 0x12};
  const std::vector<float> samples = pcm16_samples(bytes);
  // The trailing odd byte is ignored.
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(samples[0], -1.0f);
  EXPECT_EQ(samples[1], 32767.0f / 32768.0f);
  EXPECT_EQ(samples[2], 0.0f);
  EXPECT_EQ(samples[3], 0.5f);
  EXPECT_EQ(samples[4], -1.0f / 32768.0f);
}

// The amplitude of a resampled full-scale sine of `frequency` Hz, from the RMS of the settled part
// of the output.
double gain_at(std::uint32_t rate, double frequency) {
  LinearResampler resampler(rate, 16'000);
  std::vector<float> input(static_cast<std::size_t>(rate) / 4);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  const std::vector<float> out = resampler.push(input);
  double sum = 0;
  std::size_t counted = 0;
  for (std::size_t i = out.size() / 4; i < out.size(); ++i, ++counted) sum += double{out[i]} * out[i];
  return std::sqrt(2 * sum / static_cast<double>(counted));
}

struct DownRate {
  std::uint32_t rate;
  std::size_t taps;
  double stopband_hz;  // a tone well above the 8 kHz the output can hold
};

class Downsampling : public ::testing::TestWithParam<DownRate> {};

TEST_P(Downsampling, FiltersWithTheTapCountOfItsRatioAndKeepsDcGainOne) {
  const DownRate c = GetParam();
  LinearResampler resampler(c.rate, 16'000);
  ASSERT_TRUE(resampler.filter().has_value());
  const std::vector<float>& taps = resampler.filter()->taps();
  EXPECT_EQ(taps.size(), c.taps);
  EXPECT_DOUBLE_EQ(resampler.filter()->cutoff(), 0.45 * 16'000 / c.rate);
  EXPECT_DOUBLE_EQ(resampler.step(), static_cast<double>(c.rate) / 16'000);
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]) << i;
  EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6);
  // The zero history: the first outputs come from a buffer of taps - 1 zeros.
  EXPECT_EQ(resampler.buffered(), c.taps - 1);

  // A constant 1.0 settles to 1.0 once the filter's window has left the zero history.
  const std::vector<float> ones(c.rate / 10, 1.0f);
  const std::vector<float> out = resampler.push(ones);
  ASSERT_GT(out.size(), 100u);
  const auto settled = static_cast<std::size_t>(std::ceil(static_cast<double>(c.taps) / resampler.step()));
  for (std::size_t i = settled; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 1e-5f) << i;
  EXPECT_LT(out[0], 0.05f);

  // Speech frequencies pass, what would alias is stopped.
  EXPECT_NEAR(gain_at(c.rate, 1'000), 1.0, 0.01);
  EXPECT_LT(gain_at(c.rate, c.stopband_hz), 0.01);
}

INSTANTIATE_TEST_SUITE_P(CaptureRates, Downsampling,
                         ::testing::Values(DownRate{48'000, 63, 12'000}, DownRate{44'100, 63, 11'000},
                                           DownRate{96'000, 127, 12'000}, DownRate{192'000, 253, 12'000}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST(LinearResampler, FromFortyEightKilohertzGivesOneSamplePerThreeInSteadyState) {
  LinearResampler resampler(48'000, 16'000);
  EXPECT_DOUBLE_EQ(resampler.filter()->cutoff(), 0.15);
  std::vector<float> chunk(480);
  std::size_t total_in = 0;
  std::size_t total_out = 0;
  for (int round = 0; round < 50; ++round) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>((total_in + i) % 7) / 7;
    total_in += chunk.size();
    const std::size_t out = resampler.push(chunk).size();
    EXPECT_EQ(out, 160u) << round;
    total_out += out;
    // Only the filter's history stays buffered between pushes.
    EXPECT_EQ(resampler.buffered(), 62u);
    EXPECT_EQ(resampler.position(), 0.0);
  }
  EXPECT_EQ(total_out * 3, total_in);
}

// The read position is kept relative to the buffer, so its rounding depends on where pushes end:
// the outputs agree to float precision, not bit for bit.
TEST(LinearResampler, CutsAStreamAnywhereWithoutChangingTheOutput) {
  std::vector<float> input(44'100);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  LinearResampler whole(44'100, 16'000);
  const std::vector<float> expected = whole.push(input);
  LinearResampler pieces(44'100, 16'000);
  std::vector<float> got;
  for (std::size_t at = 0, size = 1; at < input.size(); at += size, size = size * 3 % 1'000 + 1) {
    const std::size_t end = std::min(input.size(), at + size);
    pieces.push(std::span<const float>(input).subspan(at, end - at), got);
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5f) << i;
}

TEST(LinearResampler, PassesSixteenKilohertzThroughAndKeepsNothing) {
  LinearResampler resampler(16'000, 16'000);
  EXPECT_EQ(resampler.step(), 1.0);
  EXPECT_FALSE(resampler.filter().has_value());
  const std::vector<float> input = {0.25f, -1.0f, 0.5f};
  EXPECT_EQ(resampler.push(input), input);
  EXPECT_EQ(resampler.buffered(), 0u);
  EXPECT_EQ(resampler.push({}), std::vector<float>{});
}

TEST(LinearResampler, DoublesEightKilohertzByAveragingNeighboursAndHoldsBackTheLastSample) {
  LinearResampler resampler(8'000, 16'000);
  EXPECT_FALSE(resampler.filter().has_value());
  EXPECT_EQ(resampler.step(), 0.5);
  EXPECT_EQ(resampler.buffered(), 0u);
  EXPECT_EQ(resampler.push(std::vector<float>{1.0f, 2.0f, 4.0f}), (std::vector<float>{1.0f, 1.5f, 2.0f, 3.0f}));
  // 4.0 waits for its interpolation partner.
  EXPECT_EQ(resampler.buffered(), 1u);
  EXPECT_EQ(resampler.push(std::vector<float>{0.0f}), (std::vector<float>{4.0f, 2.0f}));
  EXPECT_EQ(resampler.push(std::vector<float>{}), std::vector<float>{});
}

}  // namespace
}  // namespace kestro::voice
