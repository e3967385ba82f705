// The capture side of system audio without a tap: mixing, what send lets through and how it
// trims and rebases, the failure and notice cells, the device-recovery schedule, and the two
// callbacks fed by hand.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/time/clock.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/audio_errors.h"
#include "src/voice/audio/audio_native.h"
#include "src/voice/audio/audio_stream.h"
#include "src/voice/audio/device_recovery.h"

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;

// Nanoseconds in a millisecond. Most chunks below run at 1000 Hz, where one sample lasts exactly
// one kMs.
constexpr std::uint64_t kMs = 1'000'000;
// As a window end, the largest value means that the window has not been closed.
constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

// Writes each sample low byte first. The step through an unsigned type keeps the bit pattern: -2
// becomes 0xfffe and is stored as fe, ff.
std::vector<std::uint8_t> pcm(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes;
  for (const std::int16_t sample : samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

// The inverse of pcm. The bound i + 1 leaves out an odd last byte instead of reading past the end.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  }
  return samples;
}

// The source keeps its default, which send lets through; a test that wants a microphone chunk sets
// it afterwards.
AudioChunk chunk_of(std::vector<std::int16_t> samples, std::uint64_t captured_at, std::uint32_t rate) {
  AudioChunk chunk;
  chunk.samples = pcm(samples);
  chunk.captured_at = captured_at;
  chunk.generation = 1;
  chunk.sample_rate = rate;
  return chunk;
}

// The origin is stored before the flag, both with release order, so a thread that sees the capture
// active through an acquire load also sees its origin.
void activate(AudioSender& sender, std::uint64_t origin) {
  sender.cells().origin.store(origin, std::memory_order_release);
  sender.cells().active.store(true, std::memory_order_release);
}

// Waits at most five seconds on a runtime of its own, so a failure that never comes shows up as
// nullopt in the comparison instead of hanging the test. Asking again returns the kept text.
std::optional<std::string> failure_of(const AudioReceiver& receiver) {
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  auto waited = async::block_on(runtime, receiver.failure(), 5s);
  if (!waited) return std::nullopt;
  return std::move(waited).value();
}

TEST(AudioMix, AveragesEveryChannelAndScalesAsymmetrically) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One mono buffer: full scale, halves (rounded away from zero), clamping and not-a-number.
  const std::vector<float> mono = {1.0f, -1.0f, 0.5f, -0.5f, 0.0f, 2.0f, -3.0f, nan, -3.0f / 65536.0f};
  const float* mono_buffers[] = {mono.data()};
  const std::uint32_t mono_counts[] = {1};
  // Positive values scale by 32767 and negative ones by 32768, so both ends of the 16-bit range
  // are reached. 0.5 gives 16383.5 and rounds to 16384; -3/65536 gives -1.5 and rounds to -2.
  // Values beyond full scale clamp, and not-a-number becomes silence.
  EXPECT_EQ(samples_of(mono_f32_to_pcm16(9, mono_buffers, mono_counts, 1)),
            (std::vector<std::int16_t>{32767, -32768, 16384, -16384, 0, 32767, -32768, 0, -2}));

  // Two stereo buffers: four values a frame; a buffer without channels adds nothing.
  const std::vector<float> left = {0.1f, 0.3f, 1.0f, 1.0f};
  const std::vector<float> right = {0.5f, -0.1f, -1.0f, -1.0f};
  const std::vector<float> unused = {1.0f};
  const float* buffers[] = {left.data(), right.data(), unused.data()};
  const std::uint32_t counts[] = {2, 2, 0};
  // The sum over all buffers is divided by the total of four channels. The first frame is (0.1 +
  // 0.3 + 0.5 - 0.1) / 4 = 0.2, which scales to 6553.4 and rounds to 6553; the second cancels to
  // 0.
  EXPECT_EQ(samples_of(mono_f32_to_pcm16(2, buffers, counts, 4)), (std::vector<std::int16_t>{6553, 0}));
  EXPECT_TRUE(mono_f32_to_pcm16(0, buffers, counts, 4).empty());
}

// The window and the chunk's capture time are on the same absolute clock. Only the expected time
// is relative to the origin.
struct SendCase {
  const char* name;
  std::uint64_t origin;
  std::uint64_t window_start;
  std::uint64_t window_end;
  AudioChunk chunk;
  // What reaches the channel: nothing, or these samples at this rebased time.
  std::optional<std::pair<std::vector<std::int16_t>, std::uint64_t>> expected;
};

// Five samples at 1000 Hz from 10 ms start at 10, 11, 12, 13 and 14 ms. Trimming keeps only
// samples that lie wholly inside: an end at 12.5 ms leaves {1, 2}, a start at 12.5 ms leaves {4,
// 5} from 13 ms. With the origin at 1 ms, that start is reported as 12 ms. Without a rate nothing
// can be trimmed, so the samples pass whole and a time before the origin becomes 0.
TEST(AudioSend, GatesTrimsAndRebasesToTheWindow) {
  const std::vector<std::int16_t> five = {1, 2, 3, 4, 5};
  // Long enough to expose a wrapped product. Modulo 2^64, (2^33 + 1000) * 2^31 leaves 1000 * 2^31,
  // which divided by 10^9 is only 2147 samples. That would cut these 3000, where the true result
  // is far beyond them.
  const std::vector<std::int16_t> many(3000, 7);
  AudioChunk microphone = chunk_of(five, 10 * kMs, 1000);
  microphone.source = Source::microphone;
  // 2^31 Hz over 2^33 ns and a bit: the product passes 2^64, which 64-bit arithmetic would wrap.
  const std::uint64_t wide_rate = 1ull << 31;
  const std::uint64_t wide_span = (1ull << 33) + 1000;
  const std::vector<SendCase> cases = {
      {"inside an open window", 1 * kMs, 0, kOpen, chunk_of(five, 10 * kMs, 1000), {{five, 9 * kMs}}},
      {"before the origin without a rate", 20 * kMs, 0, kOpen, chunk_of(five, 10 * kMs, 0), {{five, 0}}},
      {"a microphone chunk", 0, 0, kOpen, microphone, std::nullopt},
      {"a closed window", 0, 0, 0, chunk_of(five, 10 * kMs, 1000), std::nullopt},
      {"captured at the window end", 0, 0, 10 * kMs, chunk_of(five, 10 * kMs, 1000), std::nullopt},
      {"a window ending before the origin", 20 * kMs, 0, 15 * kMs, chunk_of(five, 10 * kMs, 1000), std::nullopt},
      {"an empty chunk", 0, 0, kOpen, chunk_of({}, 10 * kMs, 1000), std::nullopt},
      {"straddling the window end", 0, 0, 12 * kMs + kMs / 2, chunk_of(five, 10 * kMs, 1000), {{{1, 2}, 10 * kMs}}},
      {"ending before the window end", 0, 0, 20 * kMs, chunk_of(five, 10 * kMs, 1000), {{five, 10 * kMs}}},
      {"straddling the window start", 1 * kMs, 12 * kMs + kMs / 2, kOpen, chunk_of(five, 10 * kMs, 1000),
       {{{4, 5}, 12 * kMs}}},
      {"straddling the origin", 12 * kMs + kMs / 2, 0, kOpen, chunk_of(five, 10 * kMs, 1000), {{{4, 5}, kMs / 2}}},
      {"straddling both ends", 0, 11 * kMs, 13 * kMs, chunk_of(five, 10 * kMs, 1000), {{{2, 3}, 11 * kMs}}},
      {"wholly before the window start", 0, 20 * kMs, kOpen, chunk_of(five, 10 * kMs, 1000), std::nullopt},
      {"an end product beyond 64 bits", 0, 0, wide_span, chunk_of(many, 0, wide_rate), {{many, 0}}},
      {"a start product beyond 64 bits", 0, wide_span, kOpen, chunk_of(many, 0, wide_rate), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case keeps a chunk from one case out of the next one's result.
    auto [sender, receiver] = audio_channel();
    activate(sender, c.origin);
    sender.window()->since_ns.store(c.window_start);
    sender.window()->until_ns.store(c.window_end);
    sender.send(c.chunk);
    // Taking the receiving end after the send is fine, since the channel has already queued the
    // chunk.
    auto [chunks, waker] = receiver.take_chunks();
    auto got = chunks.try_recv();
    if (!c.expected) {
      EXPECT_FALSE(got.ok());
      // Goes on to the next case; a return would skip the rest of the table.
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(samples_of(got.value().samples), c.expected->first);
    EXPECT_EQ(got.value().captured_at, c.expected->second);
    EXPECT_EQ(got.value().sample_rate, c.chunk.sample_rate);
    EXPECT_EQ(got.value().generation, 1u);
  }
}

// The level is the root mean square of a chunk relative to 32768, kept as the highest value so
// far. The cell holds the bits of a float, hence level_from_bits; zero bits are 0.0.
TEST(AudioSend, LevelRisesForEveryActiveChunkWhateverTheWindowKeeps) {
  auto [sender, receiver] = audio_channel();
  sender.send(chunk_of({32767, -32768}, 10 * kMs, 1000));
  EXPECT_EQ(receiver.cells().level.load(), 0u) << "inactive capture";

  activate(sender, 0);
  // The closed window keeps the chunk from the consumer, but the level still rises to 16384 /
  // 32768 = 0.5.
  sender.window()->until_ns.store(0);
  sender.send(chunk_of({16384, -16384}, 10 * kMs, 1000));
  EXPECT_EQ(level_from_bits(receiver.cells().level.load()), 0.5f);

  // Measured before the end trim keeps only the silent first sample; a quieter chunk keeps the peak.
  sender.window()->until_ns.store(11 * kMs + kMs / 2);
  sender.send(chunk_of({0, 32767, 32767, 32767}, 10 * kMs, 1000));
  // Three of the four samples are loud, so the mean square is 0.75 of a loud sample's, about 0.866
  // after the root. Measured after the trim, the chunk would be silent and the level would stay at
  // 0.5.
  const float loud = level_from_bits(receiver.cells().level.load());
  EXPECT_NEAR(loud, std::sqrt(0.75 * std::pow(32767.0 / 32768, 2)), 1e-6);
  sender.send(chunk_of({100}, 10 * kMs, 1000));
  EXPECT_EQ(level_from_bits(receiver.cells().level.load()), loud);
}

// Two conditions must both hold for the time to move: the chunk has a sample other than zero, and
// the window lets it through. The tests below break one at a time.
TEST(AudioSend, OnlyAChunkWithSoundThatGetsThroughMovesTheLastSignal) {
  auto [sender, receiver] = audio_channel();
  activate(sender, 0);
  // An arbitrary marker that shows whether send has written the cell.
  receiver.cells().last_signal.store(5);
  sender.send(chunk_of({0, 0, 0}, 10 * kMs, 1000));
  EXPECT_EQ(receiver.cells().last_signal.load(), 5u);

  sender.window()->until_ns.store(0);
  sender.send(chunk_of({9, 9}, 10 * kMs, 1000));
  EXPECT_EQ(receiver.cells().last_signal.load(), 5u);

  sender.window()->until_ns.store(kOpen);
  // Read before the send, so any later stamp from the same clock is at least this large and the
  // marker 5 cannot pass.
  const std::uint64_t before = host_time_ns();
  sender.send(chunk_of({0, 9}, 10 * kMs, 1000));
  EXPECT_GE(receiver.cells().last_signal.load(), before);

  auto [chunks, waker] = receiver.take_chunks();
  // The silent chunk and the last one were queued. Silence is therefore delivered; it just does
  // not count as a signal.
  EXPECT_EQ(chunks.len(), 2u);
}

TEST(AudioSend, AFullChannelFailsTheCaptureAndTheFirstFailureStays) {
  auto [sender, receiver] = audio_channel();
  activate(sender, 0);
  // Nothing reads the channel, so this fills it exactly to its limit, which is not yet a failure.
  for (std::size_t i = 0; i < kCaptureChannelCapacity; ++i) sender.send(chunk_of({1}, i, 1000));
  EXPECT_TRUE(receiver.cells().active.load());

  // The send that finds no room does not wait: it ends the capture and records the reason.
  sender.send(chunk_of({1}, 0, 1000));
  EXPECT_FALSE(receiver.cells().active.load());
  EXPECT_EQ(failure_of(receiver), std::string(audio_errors::kCannotKeepUp));

  // A give-up of the device afterwards leaves the first text.
  sender.fail(std::string(audio_errors::kCaptureInterrupted));
  EXPECT_EQ(failure_of(receiver), std::string(audio_errors::kCannotKeepUp));
  auto [chunks, waker] = receiver.take_chunks();
  // The chunks queued before the failure can still be read; only the one that did not fit is lost.
  EXPECT_EQ(chunks.len(), kCaptureChannelCapacity);
}

TEST(AudioSend, AGoneConsumerIsNoFailure) {
  auto [sender, receiver] = audio_channel();
  activate(sender, 0);
  // Closes the receiving end, so the send meets a closed channel rather than a full one. Only the
  // full one may end the capture with a failure.
  receiver.take_chunks().first.close();
  sender.send(chunk_of({1}, 0, 1000));
  EXPECT_TRUE(receiver.cells().active.load());
}

TEST(AudioReceiver, ASecondTakeEndsAtOnceAndTheWakerNeverWaits) {
  auto [sender, receiver] = audio_channel();
  auto [chunks, waker] = receiver.take_chunks();
  // The first take moved the real receiving end out. The second gets a channel that is already
  // closed, so its reader ends instead of waiting for audio that goes elsewhere.
  auto [again, again_waker] = receiver.take_chunks();
  EXPECT_EQ(again.try_recv().error(), async::errors::kChannelClosed);

  // A wake queues an empty chunk with zero time and rate, which a consumer must recognise as
  // carrying no audio.
  waker.wake();
  auto woken = chunks.try_recv();
  ASSERT_TRUE(woken.ok());
  EXPECT_TRUE(woken.value().samples.empty());
  EXPECT_EQ(woken.value().captured_at, 0u);
  EXPECT_EQ(woken.value().sample_rate, 0u);

  activate(sender, 0);
  // The wake's chunk was taken out above, so the full capacity is free again. The wake that
  // follows finds no room and is dropped, whereas a send in its place would fail the capture.
  for (std::size_t i = 0; i < kCaptureChannelCapacity; ++i) sender.send(chunk_of({1}, i, 1000));
  waker.wake();
  EXPECT_EQ(chunks.len(), kCaptureChannelCapacity);
  EXPECT_TRUE(receiver.cells().active.load()) << "a wake is no failure";
}

TEST(SystemAudioStreamDemo, CarriesNoAudioButStaysOpenUntilStopped) {
  auto stream = SystemAudioStream::demo();
  EXPECT_EQ(stream.sample_rate, 16'000u);
  ASSERT_TRUE(stream.receiver.has_value());
  auto receiver = std::move(*stream.receiver);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly before the
  // stream is stopped.
  stream.receiver.reset();
  auto [chunks, waker] = receiver.take_chunks();
  // Empty and closed are different errors: this one says that audio could still come, which keeps
  // a demo session listening.
  EXPECT_EQ(chunks.try_recv().error(), async::errors::kChannelEmpty);
  std::move(stream).stop();
  // This would block for good if stop left a sending end open.
  EXPECT_EQ(chunks.blocking_recv().error(), async::errors::kChannelClosed);
}

TEST(DeviceRecovery, RetriesGrowThenGiveUpAtTheEndOfTheWindow) {
  struct Step {
    std::chrono::nanoseconds at;
    std::optional<std::chrono::nanoseconds> delay;
  };
  // Each failure doubles the delay from 250 ms up to a cap of 2 s, and the delay never reaches
  // past the window of 10 s. At 9750 ms only 250 ms remain, so that is the answer instead of 2 s.
  // From 10 s on there is no further retry.
  const std::vector<Step> steps = {{0ms, 250ms},    {250ms, 500ms},  {750ms, 1s},     {1750ms, 2s},
                                   {3750ms, 2s},    {5750ms, 2s},    {7750ms, 2s},    {9750ms, 250ms},
                                   {10s, std::nullopt}, {11s, std::nullopt}};
  RecoveryWindow window;
  // A start other than zero shows that the window is measured from the first failure and not from
  // the clock's zero.
  const auto start = 1000s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(window.failed(start + step.at), step.delay);
  }
  // Only the eight failures that were given a delay count as attempts, not the two after the end.
  EXPECT_EQ(window.attempts, 8u);

  RecoveryWindow after_wake;
  after_wake.span = RecoveryWindow::kSpanAfterWake;
  EXPECT_EQ(after_wake.failed(start), 250ms);
  // The second delay would be 500 ms but is cut to the 100 ms left of the 30 s.
  EXPECT_EQ(after_wake.failed(start + 29900ms), 100ms);
  EXPECT_EQ(after_wake.failed(start + 30s), std::nullopt);
}

TEST(DeviceRecovery, OnlyAMissingOutputDeviceIsOutputUnavailable) {
  // The device texts must match exactly: the same sentence with a full stop, or with "physical"
  // for "default", counts as an interruption.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"AUDIO_OUTPUT_UNAVAILABLE", audio_errors::kOutputUnavailable},
      {"Could not observe the default audio device", audio_errors::kOutputUnavailable},
      {"Could not observe the physical audio device", audio_errors::kCaptureInterrupted},
      {"Could not observe the default audio device.", audio_errors::kCaptureInterrupted},
      {"", audio_errors::kCaptureInterrupted},
      {"The audio server has no default output", audio_errors::kOutputUnavailable},
      {"The default output's monitor is missing", audio_errors::kCaptureInterrupted},
      // A server that went away is said in words: the interruption's text would send the user to
      // the output device.
      {"Creating the system audio tap failed (6)",
       "No PulseAudio server answers, so Listen cannot hear the system audio. Start PulseAudio (or PipeWire with its "
       "PulseAudio service), then try again."},
  };
  for (const auto& [message, code] : cases) EXPECT_EQ(recovery_failure_code(message), code) << message;
}

class AudioCallbacks : public ::testing::Test {
 protected:
  AudioCallbacks() : channel_(audio_channel()), context_(channel_.first, clock_) {}

  // The result is in seconds: a positive number is the wait before the next try, 0 asks for none,
  // and -1 means giving up. The context travels as an untyped pointer, as it would from native
  // code.
  double state(const char* message, bool interrupted, bool long_window = false) {
    return receive_state(message, interrupted, long_window, &context_);
  }
  // Copies the current notice out of the borrowed cell; nullopt means there is nothing to show.
  std::optional<std::string> notice() { return *receiver().notice().borrow(); }
  AudioReceiver& receiver() { return channel_.second; }

  time::ManualClock clock_;
  std::pair<AudioSender, AudioReceiver> channel_;
  // Members are initialised in the order they are declared, so this one must stay after the clock
  // and the channel that its constructor uses.
  CallbackContext context_;
};

TEST_F(AudioCallbacks, TheStateCallbackKeepsTheNoticeAndTheScheduleAndGivesUp) {
  EXPECT_EQ(receive_state(nullptr, true, false, nullptr), -1.0);

  // An interruption without a message only announces the pause. It uses up no attempt, as the
  // first failure after it still gets the first delay, 0.25 s.
  EXPECT_EQ(state(nullptr, true), 0.0);
  EXPECT_EQ(notice(), std::string(audio_errors::kAudioPaused));
  // A failed reopen is told in words, never with the audio server's error number.
  EXPECT_EQ(state("Creating the system audio tap failed (6)", true), 0.25);
  EXPECT_EQ(notice(), "No PulseAudio server answers, so Listen cannot hear the system audio. Listen keeps trying "
                      "for a few seconds.");
  clock_.advance(250ms);
  EXPECT_EQ(state("Starting system audio capture failed (8)", true), 0.5);
  EXPECT_EQ(notice(), "The default output device's monitor went away, so Listen cannot hear the system audio. Listen "
                      "keeps trying for a few seconds.");
  // A byte that is not valid UTF-8 must not break the callback and gets the general wording. The
  // delay still grows although the clock has not moved, because it follows the number of attempts.
  EXPECT_EQ(state("\xff", true), 1.0);
  EXPECT_EQ(notice(), "Listen could not open the system audio of the default output device. Listen keeps trying for "
                      "a few seconds.");

  // Working again: the notice goes and the next interruption starts a fresh schedule.
  clock_.advance(5s);
  EXPECT_EQ(state("ignored", false), 0.0);
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_EQ(state(nullptr, true), 0.0);
  EXPECT_EQ(state("still gone", true), 0.25);
  clock_.advance(9999ms);
  // 9999 ms after the first failure of the new schedule just 1 ms of the window is left, which is
  // returned as 0.001 s.
  EXPECT_EQ(state("still gone", true), 0.001);

  // The capture has to be active first, or the check that giving up switches it off would prove
  // nothing.
  activate(channel_.first, 1);
  clock_.advance(1ms);
  EXPECT_EQ(state("Could not observe the default audio device", true), -1.0);
  EXPECT_FALSE(receiver().cells().active.load());
  EXPECT_EQ(failure_of(receiver()), std::string(audio_errors::kOutputUnavailable));
}

// Only the first call carries the long-window flag. The later ones pass false and still have the
// 30 s, so the span is fixed when the interruption begins.
TEST_F(AudioCallbacks, AnInterruptionAfterAWakeGetsThirtySeconds) {
  EXPECT_EQ(state(nullptr, true, true), 0.0);
  EXPECT_EQ(state("gone", true), 0.25);
  clock_.advance(29s);
  // At 29 s the regular second delay of 0.5 s still fits into the remaining second, so it is not
  // cut.
  EXPECT_EQ(state("gone", true), 0.5);
  clock_.advance(1s);
  EXPECT_EQ(state("gone", true), -1.0);
  EXPECT_EQ(failure_of(receiver()), std::string(audio_errors::kCaptureInterrupted));
}

TEST_F(AudioCallbacks, TheAudioCallbackMixesStampsAndSendsOnlyWholeBlocks) {
  // Without an active capture even the good block at the end would be dropped. The origin of 100
  // turns its time of 1000 into 900.
  activate(channel_.first, 100);
  std::vector<float> left = {0.5f, 0.5f, -0.5f, -0.5f};
  std::vector<float> right = {0.5f, 0.5f, -0.5f, -0.5f};
  float* buffers[] = {left.data(), right.data()};
  float* with_null[] = {left.data(), nullptr};
  std::uint32_t counts[] = {2, 2};
  std::uint32_t no_channels[] = {0, 0};
  // These counts add up to 0 in 32 bits and the next pair to 1, so a test for a zero sum alone
  // would let the second pair through.
  std::uint32_t wrapping[] = {0xffffffffu, 1};
  std::uint32_t wrapping_past_zero[] = {0xffffffffu, 2};  // would sum to 1 in 32 bits
  receive_audio(nullptr, counts, 2, 2, 1000, 0, 3, &context_, 48000);
  receive_audio(buffers, nullptr, 2, 2, 1000, 0, 3, &context_, 48000);
  receive_audio(buffers, counts, 2, 2, 1000, 0, 3, nullptr, 48000);
  receive_audio(buffers, counts, 0, 2, 1000, 0, 3, &context_, 48000);
  receive_audio(buffers, counts, 2, 0, 1000, 0, 3, &context_, 48000);
  receive_audio(buffers, no_channels, 2, 2, 1000, 0, 3, &context_, 48000);
  receive_audio(buffers, wrapping, 2, 2, 1000, 0, 3, &context_, 48000);
  receive_audio(buffers, wrapping_past_zero, 2, 2, 1000, 0, 3, &context_, 48000);
  receive_audio(with_null, counts, 2, 2, 1000, 0, 3, &context_, 48000);
  receive_audio(buffers, counts, 2, 2, 1000, 1, 3, &context_, 48000);  // a microphone block
  // The one block that is accepted. Its rate is rounded to 48000, and each frame averages four
  // equal values, 0.5 and then -0.5.
  receive_audio(buffers, counts, 2, 2, 1000, 0, 3, &context_, 47999.5);

  auto [chunks, waker] = receiver().take_chunks();
  // A single chunk shows that the ten calls before the last one were all dropped.
  ASSERT_EQ(chunks.len(), 1u);
  const AudioChunk chunk = chunks.try_recv().value();
  EXPECT_EQ(samples_of(chunk.samples), (std::vector<std::int16_t>{16384, -16384}));
  EXPECT_EQ(chunk.captured_at, 900u);
  EXPECT_EQ(chunk.generation, 3u);
  EXPECT_EQ(chunk.sample_rate, 48000u);
  EXPECT_EQ(chunk.source, Source::system);
}

TEST(AudioRate, RoundsHalfAwayAndSaturates) {
  // Converting a double that does not fit the integer type is undefined in C++, so negative rates
  // and not-a-number have to become 0, and 1e12 the largest 32-bit value, before the conversion.
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {48000.0, 48000}, {44099.5, 44100}, {2.4, 2}, {0.4, 0}, {-1.0, 0}, {std::nan(""), 0}, {1e12, 4294967295u}};
  for (const auto& [reported, hz] : cases) EXPECT_EQ(rate_to_hz(reported), hz) << reported;
}

}  // namespace
}  // namespace kestro::voice
