// Captured chunks cut into 10 ms frames of 16 kHz audio: frame times, gaps filled with silence,
// timing breaks, generations, and the chunks the pipeline refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/voice/audio/framing.h"
#include "src/voice/audio/speech_errors.h"

namespace kestro::voice {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// `count` samples of the value `value` / 32768 each, at `rate`.
AudioChunk chunk(std::uint32_t rate, std::size_t count, std::uint64_t captured_at, std::uint64_t generation = 1,
                 std::int16_t value = 1000) {
  AudioChunk c;
  c.sample_rate = rate;
  c.captured_at = captured_at;
  c.generation = generation;
  for (std::size_t i = 0; i < count; ++i) {
    c.samples.push_back(static_cast<std::uint8_t>(value & 0xff));
    c.samples.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
  }
  return c;
}

std::vector<Frame> framed(AudioFrames& frames, const AudioChunk& c) {
  auto result = frames.push(c);
  EXPECT_TRUE(result.ok()) << result.error();
  return result.ok() ? std::move(result).value() : std::vector<Frame>{};
}

constexpr float kValue = 1000.0f / 32768.0f;

TEST(AudioFrames, CutsTenMillisecondFramesDatedFromTheChunkAndCarriesTheRest) {
  AudioFrames frames;
  // 25 ms at 16 kHz: two frames, 5 ms left pending.
  auto first = framed(frames, chunk(16'000, 400, 1'000 * kMs));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].start_ns, 1'000 * kMs);
  EXPECT_EQ(first[1].start_ns, 1'010 * kMs);
  EXPECT_FALSE(first[0].discontinuity);
  EXPECT_EQ(first[0].samples[0], kValue);
  // The next chunk starts where expected; its first frame begins with the 80 pending samples, so
  // it is dated 80 sample periods (5 ms) before the chunk.
  auto second = framed(frames, chunk(16'000, 400, 1'025 * kMs, 1, -500));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].start_ns, 1'020 * kMs);
  EXPECT_EQ(second[1].start_ns, 1'030 * kMs);
  EXPECT_EQ(second[2].start_ns, 1'040 * kMs);
  EXPECT_EQ(second[0].samples[79], kValue);
  EXPECT_EQ(second[0].samples[80], -500.0f / 32768.0f);
}

TEST(AudioFrames, ResamplesFortyEightKilohertzChunks) {
  AudioFrames frames;
  std::size_t count = 0;
  for (int i = 0; i < 10; ++i) {
    auto cut = framed(frames, chunk(48'000, 480, static_cast<std::uint64_t>(i) * 10 * kMs));
    for (std::size_t f = 0; f < cut.size(); ++f) {
      EXPECT_EQ(cut[f].start_ns, count * 10 * kMs) << "the frames of one stream are 10 ms apart";
      ++count;
    }
  }
  // Each 10 ms chunk gives exactly one frame.
  EXPECT_EQ(count, 10u);
}

struct Gap {
  const char* name;
  std::int64_t offset_ms;  // of the second chunk, against where it was expected
  std::size_t zeros;       // silence put before the second chunk's samples
  bool discontinuity;      // a timing break: pending samples dropped, next frame marked
};

class Gaps : public ::testing::TestWithParam<Gap> {};

TEST_P(Gaps, FillShortGapsWithSilenceAndBreakTheStreamOnLongOnes) {
  const Gap g = GetParam();
  AudioFrames frames;
  // 256.25 ms: 25 frames and 100 samples pending.
  ASSERT_EQ(framed(frames, chunk(16'000, 4'100, 0)).size(), 25u);
  const std::uint64_t expected = 4'100 * 62'500;
  const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(expected) + g.offset_ms * static_cast<std::int64_t>(kMs));
  auto cut = framed(frames, chunk(16'000, 1'600, at, 1, -1000));
  const std::size_t pending_before = g.discontinuity ? 0 : 100 + g.zeros;
  ASSERT_EQ(cut.size(), (pending_before + 1'600) / 160) << g.name;
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut[0].discontinuity, g.discontinuity);
  for (std::size_t f = 1; f < cut.size(); ++f) EXPECT_FALSE(cut[f].discontinuity);
  // The first frame holds what was pending, then the silence, then the chunk's own samples, and
  // is dated that many sample periods before the chunk.
  EXPECT_EQ(cut[0].start_ns, at - pending_before * 62'500);
  std::vector<float> joined;
  for (const auto& frame : cut) joined.insert(joined.end(), frame.samples.begin(), frame.samples.end());
  const std::size_t kept = g.discontinuity ? 0 : 100;
  for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(joined[i], kValue) << i;
  for (std::size_t i = kept; i < kept + g.zeros; ++i) ASSERT_EQ(joined[i], 0.0f) << i;
  EXPECT_EQ(joined[kept + g.zeros], -1000.0f / 32768.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Timing, Gaps,
    ::testing::Values(Gap{"OnTime", 0, 0, false}, Gap{"FiveMsLate", 5, 0, false}, Gap{"FiveMsEarly", -5, 0, false},
                      Gap{"TenMsLate", 10, 0, false}, Gap{"ElevenMsLate", 11, 176, false},
                      Gap{"ThreeHundredMsLate", 300, 4'800, false}, Gap{"FiveHundredMsLate", 500, 8'000, false},
                      Gap{"SixHundredMsLate", 600, 0, true}, Gap{"TwentyMsEarly", -20, 0, true},
                      Gap{"ElevenMsEarly", -11, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioFrames, ATimingBreakRestartsTheResamplerOfTheStream) {
  AudioFrames frames;
  auto before = framed(frames, chunk(48'000, 4'800, 0));
  ASSERT_FALSE(before.empty());
  // A second after the expected time: the new stream starts from a zero history, so its first
  // output is the filter's edge, not the settled value.
  auto after = framed(frames, chunk(48'000, 4'800, 1'100 * kMs));
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after[0].discontinuity);
  EXPECT_EQ(after[0].start_ns, 1'100 * kMs);
  EXPECT_LT(after[0].samples[0], kValue / 10);
  EXPECT_NEAR(after[0].samples[100], kValue, 1e-6);
}

TEST(AudioFrames, RefusesChunksThePipelineCannotTake) {
  const std::string unsupported = std::string(speech_errors::kUnsupportedRate);
  struct Case {
    std::uint32_t rate;
    const char* error;  // empty when accepted
  } cases[] = {{7'999, "Unsupported audio sample rate: 7999 Hz"},
               {192'001, "Unsupported audio sample rate: 192001 Hz"},
               {0, "Unsupported audio sample rate: 0 Hz"},
               {8'000, ""},
               {192'000, ""}};
  for (const auto& c : cases) {
    AudioFrames frames;
    auto result = frames.push(chunk(c.rate, 1'000, 0));
    if (*c.error == 0) {
      EXPECT_TRUE(result.ok()) << c.rate;
    } else {
      ASSERT_FALSE(result.ok()) << c.rate;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_FALSE(frames.generation().has_value());
    }
  }
  AudioFrames frames;
  AudioChunk microphone = chunk(16'000, 160, 0);
  microphone.source = Source::microphone;
  auto refused = frames.push(microphone);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "UNEXPECTED_AUDIO_SOURCE");
}

TEST(AudioFrames, ARateChangeNeedsANewGeneration) {
  AudioFrames frames;
  ASSERT_EQ(framed(frames, chunk(16'000, 100, 0, 7)).size(), 0u);
  auto changed = frames.push(chunk(48'000, 480, 6'250'000, 7));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "Audio format changed without restarting capture");
  // The refused chunk changed nothing: the 100 pending samples are still there.
  ASSERT_EQ(framed(frames, chunk(16'000, 60, 6'250'000, 7)).size(), 1u);

  // The same change with a new generation starts a new stream; the old pending samples go.
  AudioFrames restarted;
  ASSERT_EQ(framed(restarted, chunk(16'000, 100, 0, 7)).size(), 0u);
  auto cut = framed(restarted, chunk(48'000, 48'000, 5'000 * kMs, 8));
  EXPECT_EQ(restarted.generation(), 8u);
  ASSERT_FALSE(cut.empty());
  EXPECT_FALSE(cut[0].discontinuity) << "a new generation is not a timing break";
  EXPECT_EQ(cut[0].start_ns, 5'000 * kMs);
}

TEST(AudioFrames, AnOddByteCountFailsAfterTheGenerationHasBeenReplaced) {
  AudioFrames frames;
  ASSERT_EQ(framed(frames, chunk(16'000, 100, 0, 1)).size(), 0u);
  AudioChunk odd = chunk(48'000, 10, 1'000 * kMs, 2);
  odd.samples.push_back(0);
  auto refused = frames.push(odd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "System audio returned an incomplete PCM sample");
  EXPECT_EQ(frames.generation(), 2u);
  // Generation 2 runs at 48 kHz now: a 48 kHz chunk of it is no format change, and generation 1's
  // pending samples are gone (no expected time either, so no gap).
  auto cut = framed(frames, chunk(48'000, 4'800, 3'000 * kMs, 2));
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut[0].start_ns, 3'000 * kMs);
  EXPECT_FALSE(cut[0].discontinuity);
  // The same odd chunk within the current generation changes nothing either.
  auto again = frames.push(odd);
  ASSERT_FALSE(again.ok());
}

TEST(AudioFrames, DatesFillBeforeTheChunkAndNeverBeforeTheOrigin) {
  AudioFrames frames;
  // 100 samples pending at time 0; the next chunk 100 ms late gets 1,600 zeros before it. Its first
  // frame starts with the pending samples, dated from the chunk back by 1,700 sample periods.
  ASSERT_EQ(framed(frames, chunk(16'000, 100, 0)).size(), 0u);
  const std::uint64_t at = 6'250'000 + 100 * kMs;
  auto cut = framed(frames, chunk(16'000, 160, at));
  ASSERT_EQ(cut.size(), (100u + 1'600 + 160) / 160);
  EXPECT_EQ(cut[0].start_ns, at - 1'700 * 62'500);
  EXPECT_EQ(cut[0].start_ns, 0u);

  // A chunk within the jitter, early, whose pending samples would date its first frame before the
  // origin: the time saturates at 0.
  AudioFrames early;
  ASSERT_EQ(framed(early, chunk(16'000, 100, 0)).size(), 0u);
  auto saturated = framed(early, chunk(16'000, 160, 3 * kMs));
  ASSERT_EQ(saturated.size(), 1u);
  EXPECT_EQ(saturated[0].start_ns, 0u);
}

}  // namespace
}  // namespace kestro::voice
