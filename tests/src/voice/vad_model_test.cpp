// The detector with the real voice-activity model the build converts, on speech
// that espeak-ng says and sox pads, mixes and measures at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/voice/audio/resample.h"
#include "src/voice/audio/vad.h"
#include "tests/support/build_paths.h"
#include "tests/support/private_pulse.h"
#include "tests/support/temp_folder.h"

namespace kestro::voice {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;

// Serves as the unit of tolerance for segment edges; the first test below checks that the real
// model has this window.
constexpr std::uint64_t kModelWindow = 512;

// A file that cannot be opened gives an empty vector and no error, so callers that need content
// check the size.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sample count of a sound file, as soxi reads it.
std::uint64_t sample_count(const fs::path& file) {
  std::string out;
  // EXPECT is used because ASSERT cannot return from a function with a result. If soxi prints
  // nothing, stoull throws and the test fails there.
  EXPECT_EQ(run_program({"soxi", "-s", file.string()}, &out), 0);
  return std::stoull(out);
}

// The helpers write to fixed names in one folder per test. A second call of `say` overwrites the
// file that the first one returned, so finish with one sentence before making another.
class RealModel : public ::testing::Test {
 protected:
  // `text` said by espeak-ng, at 16 kHz mono 16-bit, with a second of silence on each side.
  fs::path say(const std::string& text) {
    const fs::path said = folder_.path() / "said.wav";
    const fs::path padded = folder_.path() / "padded.wav";
    EXPECT_EQ(run_program({"espeak-ng", "-v", "en-us", "-w", said.string(), text}), 0);
    // `-R` seeds sox's random numbers with a fixed value, so the dither is the same on each run.
    // The padding adds 16,000 samples on each side at 16 kHz.
    EXPECT_EQ(run_program({"sox", "-R", said.string(), "-r", "16000", "-b", "16", "-c", "1", padded.string(), "pad",
                           "1", "1"}),
              0);
    return padded;
  }

  // The file's samples as the pipeline has them.
  std::vector<float> samples_of(const fs::path& file) {
    const fs::path raw = folder_.path() / "samples.raw";
    // Raw output has no header, so the bytes handed to pcm16_samples are nothing but little-endian
    // 16-bit samples.
    EXPECT_EQ(run_program({"sox", "-R", file.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L",
                           raw.string()}),
              0);
    return pcm16_samples(file_bytes(raw));
  }

  // Where sox finds the speech: the first and the last sample louder than -50 dB for 10 ms.
  std::pair<std::uint64_t, std::uint64_t> speech_edges(const fs::path& file) {
    const fs::path lead = folder_.path() / "lead.wav";
    const fs::path body = folder_.path() / "body.wav";
    // This trims only the silence at the front, so the samples removed are the position of the
    // first loud one: 48,000 in the file and 32,000 left give 16,000.
    EXPECT_EQ(run_program({"sox", file.string(), lead.string(), "silence", "1", "0.01", "-50d"}), 0);
    // The effect trims at the front only, so the sound is reversed, trimmed and turned back. The
    // length that remains is the position where the speech ends.
    EXPECT_EQ(run_program({"sox", file.string(), body.string(), "reverse", "silence", "1", "0.01", "-50d", "reverse"}), 0);
    return {sample_count(file) - sample_count(lead), sample_count(body)};
  }

  // Every event of the detector over `samples`, pushed in 10 ms frames, and its finish.
  std::vector<SpeechEvent> detect(const std::vector<float>& samples) {
    auto vad = StreamingVad::open(test_support::vad_model(), 1);
    EXPECT_TRUE(vad.ok()) << vad.error();
    if (!vad.ok()) return {};
    std::vector<SpeechEvent> all;
    for (std::size_t at = 0; at < samples.size(); at += 160) {
      // The last frame may be shorter: 400 samples are pushed as 160, 160 and 80.
      const std::size_t count = std::min<std::size_t>(160, samples.size() - at);
      auto events = vad->push(std::span<const float>(samples).subspan(at, count));
      EXPECT_TRUE(events.ok()) << events.error();
      if (events.ok()) all.insert(all.end(), events->begin(), events->end());
    }
    // Must come after the last push, since it ends a segment that is still open.
    auto last = vad->finish();
    EXPECT_TRUE(last.ok()) << last.error();
    if (last.ok()) all.insert(all.end(), last->begin(), last->end());
    return all;
  }

  test_support::TempFolder folder_;
};

TEST_F(RealModel, LoadsWithAFiveHundredTwelveSampleWindow) {
  auto vad = StreamingVad::open(test_support::vad_model(), 1);
  ASSERT_TRUE(vad.ok()) << vad.error();
  EXPECT_EQ(vad->window(), 512u);
  // 48 windows of 512 are 24,576 samples of context, and the 8 windows of a step are 4,096.
  EXPECT_EQ(vad->context_windows(), 48u);
  EXPECT_EQ(vad->step_windows(), 8u);
  // The probe itself: 64 probabilities for 32,768 samples, all of silence.
  auto model = load_whisper_vad_model(test_support::vad_model(), 1);
  ASSERT_TRUE(model.ok()) << model.error();
  std::vector<float> probabilities;
  ASSERT_TRUE((*model)->detect(std::vector<float>(32'768, 0.0f), probabilities).ok());
  ASSERT_EQ(probabilities.size(), 64u);
  for (const float p : probabilities) EXPECT_LT(p, 0.35f);
}

TEST_F(RealModel, ASentenceBetweenSilencesIsOneSegmentAtTheEdgesSoxMeasures) {
  const fs::path speech = say("The quick brown fox jumps over the lazy dog");
  const auto [first, last] = speech_edges(speech);
  const std::vector<SpeechEvent> events = detect(samples_of(speech));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].kind, SpeechEvent::Kind::start);
  ASSERT_EQ(events[1].kind, SpeechEvent::Kind::end);
  EXPECT_EQ(events[0].start, events[1].start);
  // Two windows are 1,024 samples, or 64 ms at 16 kHz. The detector places edges on whole windows,
  // while sox measures to the sample.
  EXPECT_NEAR(static_cast<double>(events[1].start), static_cast<double>(first), 2.0 * kModelWindow);
  EXPECT_NEAR(static_cast<double>(events[1].end), static_cast<double>(last), 2.0 * kModelWindow);

  // Pink noise about 50 dB below full scale under the same speech changes nothing.
  const fs::path noise = folder_.path() / "noise.wav";
  const fs::path noisy = folder_.path() / "noisy.wav";
  // The noise is made as long as the speech, so the mix covers the same stretch of samples.
  const std::string seconds = std::to_string(static_cast<double>(sample_count(speech)) / 16'000);
  ASSERT_EQ(run_program({"sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", noise.string(), "synth", seconds,
                         "pinknoise", "vol", "0.003"}),
            0);
  // The explicit `-v 1` for each input keeps both at their own level, as sox would otherwise scale
  // inputs down when mixing. `-D` turns dither off, so no other noise is added.
  ASSERT_EQ(run_program({"sox", "-R", "-D", "-m", "-v", "1", speech.string(), "-v", "1", noise.string(), noisy.string()}),
            0);
  EXPECT_EQ(detect(samples_of(noisy)), events);
}

TEST_F(RealModel, RefusesFilesThatAreNotAModelWithTheLibrarysReason) {
  const fs::path bad_magic = folder_.path() / "bad-magic.bin";
  const fs::path truncated = folder_.path() / "truncated.bin";
  std::vector<std::uint8_t> bytes = file_bytes(test_support::vad_model());
  // The writes below take up to 200,000 bytes from this buffer, so a missing or tiny model file
  // has to stop the test here.
  ASSERT_GT(bytes.size(), 880'000u);
  {
    std::ofstream out(truncated, std::ios::binary);
    // Written before the first byte is changed, so this file passes the magic check and fails
    // later, on its missing tensors.
    out.write(reinterpret_cast<const char*>(bytes.data()), 200'000);
    // Flipping all eight bits gives a different byte whatever the value was.
    bytes[0] ^= 0xff;
    std::ofstream(bad_magic, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 1'000);
  }
  const std::string prefix = "Could not load the voice activity model: ";
  struct Case {
    fs::path path;
    const char* reason;  // part of the library's description
  } cases[] = {{bad_magic, "bad magic"},
               {truncated, "not all tensors loaded"},
               {folder_.path() / "missing.bin", "failed to open"}};
  for (const auto& c : cases) {
    auto vad = StreamingVad::open(c.path, 1);
    ASSERT_FALSE(vad.ok()) << c.path;
    // `rfind` with position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(vad.error().rfind(prefix, 0), 0u) << vad.error();
    EXPECT_NE(vad.error().find(c.reason), std::string::npos) << vad.error();
  }
  // The byte 0xff never occurs in valid UTF-8. The message lacks the loading prefix, which sets
  // this refusal apart from a failed load.
  auto not_utf8 = StreamingVad::open(fs::path(std::string("/tmp/model-\xff.bin")), 1);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), "The voice activity model path is not valid UTF-8");
}

}  // namespace
}  // namespace kestro::voice
