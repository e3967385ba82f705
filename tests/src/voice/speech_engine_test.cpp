// The speech engine of a Listen run with its real worker threads, a scripted voice-activity model
// that hears speech wherever the audio is loud, and a scripted transcription; the test plays the
// transcript intake: it answers Admit and reads what the engine sends.
#include "src/voice/audio/speech_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/voice/audio/speech_workers.h"
#include "tests/src/voice/loudness_model.h"
#include "tests/support/eventually.h"

namespace kestro::voice {
namespace speech_engine_test {

using namespace std::chrono_literals;
using test_support::eventually;

using speech_testing::LoudnessModel;

// The rate start() assumes by default and the one play() stamps on its chunks. Only the rate test
// starts the engine at other rates, and it plays no audio.
constexpr std::uint32_t kRate = 16'000;
constexpr std::size_t kChunkSamples = 1'600;  // 100 ms

// A test calls start(), answers the request through admit() or admission(), feeds audio with
// play() and collects the outcome with result(). Anything the run should pick up at startup, such
// as open_detector or a raised hold, is set before start().
class SpeechEngineTest : public ::testing::Test {
 protected:
  // The join comes last: a run still waiting on a held transcription needs the release first, and
  // the run uses this fixture's clock and turns, which are destroyed only after this body.
  ~SpeechEngineTest() override {
    stop.first.send_replace(true);
    release_transcriptions();
    if (handle) (void)async::block_on(runtime, handle->join(), 30s);
  }

  void start(std::uint32_t rate = kRate) {
    // The clock moves only when a test advances it, and sleeps return at once, so capture times do
    // not depend on how fast the test runs.
    EngineSeams seams;
    seams.open_detector = open_detector;
    seams.clock = &clock;
    seams.sleep = [](std::chrono::nanoseconds) {};
    seams.workers = workers;
    TranscribeTurn transcribe = [this](std::vector<std::uint8_t> wav, Source source) {
      return transcribe_turn(std::move(wav), source);
    };
    auto [events, intake_rx] = transcript_channel();
    intake.emplace(std::move(intake_rx));
    handle.emplace(async::spawn_joinable(
        runtime, run_with(rate, std::move(*receiver), {}, transcribe, activity, std::move(events), stop.second, seams)));
    // The receiver went into the run, so a further start() needs a new one emplaced first, as the
    // looping tests do.
    receiver.reset();
  }

  // Records the turn; waits (without blocking a thread) while transcriptions are held.
  asio::awaitable<Result<std::string>> transcribe_turn(std::vector<std::uint8_t> wav, Source source) {
    {
      std::lock_guard lock(mutex);
      // Recorded before the wait, so a held turn already counts. The lock's block closes before
      // the co_await, so the mutex is never held while the coroutine is suspended.
      turns.push_back({wav.size(), source});
    }
    async::WatchReceiver<bool> held = hold.subscribe();
    auto releasing = held.wait_for([](bool holding) { return !holding; });
    (void)co_await std::move(releasing);
    co_return std::string("Is it Paris?");
  }
  void release_transcriptions() { hold.send_replace(false); }

  Status result() { return async::block_on(runtime, handle->join(), 30s); }

  // The next event the engine sends to the intake.
  TranscriptEvent next() {
    // The 30 s limit turns an event that never comes into a test failure instead of a hang.
    Result<TranscriptEvent> received = async::block_on(runtime, intake->recv(), 30s);
    EXPECT_TRUE(received.ok()) << received.error();
    return std::move(received).value();
  }
  // Reads up to the Admit request.
  async::OneshotSender<Result<void>> admission() {
    auto event = next();
    EXPECT_TRUE(std::holds_alternative<TranscriptEvent::Admit>(event.kind));
    // The caller now owns the reply. Letting it go out of scope unsent counts as an answer that
    // never came and ends the run with an error, so tests that don't answer keep it in a variable.
    return std::move(std::get<TranscriptEvent::Admit>(event.kind).reply);
  }
  void admit() {
    auto reply = admission();
    ASSERT_TRUE(reply.send(Result<void>{}).ok());
    EXPECT_TRUE(std::holds_alternative<TranscriptEvent::Listening>(next().kind));
  }

  // Chunks of 16 kHz audio at `level` captured from `at_ns` on for `seconds`; the capture time
  // moves on.
  void play(double seconds, float level) {
    // Ten chunks a second, so lengths resolve to 100 ms: 1.5 s gives 15 chunks. Rounding keeps a
    // product just below a whole number from losing a chunk.
    const auto count = static_cast<std::size_t>(std::lround(seconds * 10));
    for (std::size_t c = 0; c < count; ++c) {
      AudioChunk chunk;
      chunk.samples.resize(kChunkSamples * 2);
      // Level 0.5 gives 16383.5, cut to 16383. Levels must stay within -1 to 1 to fit the 16-bit
      // sample.
      const auto value = static_cast<std::int16_t>(level * 32'767.0f);
      for (std::size_t i = 0; i < kChunkSamples; ++i) std::memcpy(&chunk.samples[2 * i], &value, 2);
      // The stamp is the chunk's start; at_ns moves on afterwards, so successive play() calls form
      // one unbroken timeline.
      chunk.captured_at = at_ns;
      chunk.generation = 1;
      chunk.sample_rate = kRate;
      sender.send(std::move(chunk));
      at_ns += 100'000'000;
    }
  }

  CaptureCells& cells() { return sender.cells(); }

  time::ManualClock clock;
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  std::shared_ptr<SpeechWorkers> workers = std::make_shared<SpeechWorkers>();
  // Declared before sender and receiver, which are initialised from its two halves in declaration
  // order.
  std::pair<AudioSender, AudioReceiver> channel = audio_channel();
  AudioSender& sender = channel.first;
  std::optional<AudioReceiver> receiver{std::move(channel.second)};
  std::shared_ptr<SpeechActivity> activity = std::make_shared<SpeechActivity>();
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
  std::function<Result<StreamingVad>()> open_detector = [] {
    return StreamingVad::create(std::make_unique<LoudnessModel>());
  };
  std::optional<TranscriptReceiver> intake;
  std::optional<async::JoinHandle<Status>> handle;
  std::uint64_t at_ns = 0;

  struct Sent {
    std::size_t wav_bytes;
    Source source;
  };
  std::mutex mutex;  // guards turns
  std::vector<Sent> turns;
  async::WatchSender<bool> hold = async::watch(false).first;
};

TEST_F(SpeechEngineTest, RatesOutsideEightToOneHundredNinetyTwoKilohertzFailBeforeAnyThreadStarts) {
  // Both limits are inclusive: 7999 and 192001 are refused, 8000 and 192000 reach the admission
  // request.
  start(7'999);
  EXPECT_EQ(result().error(), "Unsupported system audio sample rate: 7999 Hz");
  EXPECT_EQ(workers->live(), 0u);
  EXPECT_EQ(workers->engines(), 0u);
  handle.reset();

  for (std::uint32_t rate : {8'000u, 192'000u, 192'001u}) {
    auto [tx, rx] = audio_channel();
    receiver.emplace(std::move(rx));
    start(rate);
    if (rate > 192'000) {
      EXPECT_EQ(result().error(), "Unsupported system audio sample rate: 192001 Hz");
    } else {
      // Held unanswered until the stop, so that the stop is what ends the run and not a dropped
      // reply.
      auto reply = admission();
      EXPECT_EQ(workers->engines(), 1u) << rate;
      stop.first.send_replace(true);
      Status ended = result();
      EXPECT_TRUE(ended.ok()) << rate << " " << (ended.ok() ? "" : ended.error());
      // Lowered again, or the next rate's run would start with the stop already raised.
      stop.first.send_replace(false);
    }
    handle.reset();
  }
  EXPECT_EQ(workers->live(), 0u);
  EXPECT_EQ(workers->engines(), 0u);
}

TEST_F(SpeechEngineTest, AdmissionWaitsForBothWorkersAndOnlyThenOpensTheGate) {
  // The segmenter is held before its detector loads: the decoder's Ready alone asks nothing.
  std::mutex gate;
  std::condition_variable opened;
  bool loaded = false;
  open_detector = [&] {
    std::unique_lock lock(gate);
    // The predicate covers spurious wakeups and a notify that arrives before the wait begins.
    opened.wait(lock, [&] { return loaded; });
    return StreamingVad::create(std::make_unique<LoudnessModel>());
  };
  start();
  ASSERT_TRUE(eventually([this] { return workers->live() == 2; }));
  EXPECT_FALSE(intake->try_recv().ok());
  {
    std::lock_guard lock(gate);
    loaded = true;
  }
  opened.notify_all();

  auto reply = admission();
  // Captured before the answer: discarded at the gate.
  clock.advance(5s);
  at_ns = static_cast<std::uint64_t>(clock.host().count());
  // Two loud seconds starting 1 s before the coming origin: the last ten of the 20 chunks are
  // stamped at or after it, so their capture times alone would not mark them as early.
  play(2, 0.5f);
  EXPECT_FALSE(cells().active.load());
  EXPECT_EQ(cells().origin.load(), 0u);

  // Moving the clock between request and answer shows that the origin is the moment of the answer.
  clock.advance(1s);
  const auto admitted_at = static_cast<std::uint64_t>(clock.host().count());
  ASSERT_TRUE(reply.send(Result<void>{}).ok());
  EXPECT_TRUE(std::holds_alternative<TranscriptEvent::Listening>(next().kind));
  EXPECT_TRUE(cells().active.load());
  EXPECT_EQ(cells().origin.load(), admitted_at);
  EXPECT_GE(cells().last_signal.load(), admitted_at);

  // Speech from 1 s to 3 s after the origin, then silence: one turn on the capture clock.
  at_ns = admitted_at;
  play(1, 0.0f);
  play(2, 0.5f);
  // The trailing silence lets the segmenter close the turn.
  play(2, 0.0f);
  auto event = next();
  auto* turn = std::get_if<TranscriptEvent::Turn>(&event.kind);
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->text, "Is it Paris?");
  EXPECT_TRUE(turn->recognized_at.has_value());
  EXPECT_EQ(turn->source, Source::system);
  EXPECT_NEAR(static_cast<double>(turn->start_ms), 1'000.0, 40.0);
  EXPECT_NEAR(static_cast<double>(turn->end_ms), 3'000.0, 40.0);
  {
    std::lock_guard lock(mutex);
    // At 16 samples a millisecond and 2 bytes each, 32 bytes make 1 ms: 2000 ms of speech plus
    // twice 240 ms is 2480 ms. Early audio let through would add a turn or lengthen this one.
    ASSERT_EQ(turns.size(), 1u);  // the audio from before admission never reached the segmenter
    // 44-byte header, 2 bytes a sample, 240 ms of padding on each side.
    EXPECT_NEAR(static_cast<double>(turns[0].wav_bytes - 44) / 32.0, 2'480.0, 70.0);
  }
  // No second admission.
  stop.first.send_replace(true);
  EXPECT_TRUE(result().ok());
  // Checked after the run has ended, when it can no longer send anything.
  EXPECT_FALSE(intake->try_recv().ok());
  EXPECT_EQ(workers->live(), 0u);
}

TEST_F(SpeechEngineTest, AnAdmissionThatFailsOrIsNeverAnsweredEndsTheRunAndStopsTheWorkers) {
  struct Case {
    const char* name;
    std::optional<std::string> error;  // none: the reply is dropped unanswered
    std::string ended;
  };
  const Case cases[] = {
      {"refused", "INVALID_LEASE", "INVALID_LEASE"},
      {"dropped", std::nullopt, "Listen startup was interrupted"},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = audio_channel();
    receiver.emplace(std::move(rx));
    start();
    {
      // The inner block must close before result(): in the dropped case, its end destroys the
      // reply and so ends the engine's wait.
      auto reply = admission();
      if (c.error) {
        ASSERT_TRUE(reply.send(Result<void>(Err(*c.error))).ok());
      }
    }
    EXPECT_EQ(result().error(), c.ended) << c.name;
    // Read through this iteration's tx, since cells() belongs to the fixture's own channel, which
    // this run never received.
    EXPECT_FALSE(tx.cells().active.load()) << c.name;
    EXPECT_EQ(workers->live(), 0u) << c.name;
    handle.reset();
  }
}

TEST_F(SpeechEngineTest, AStopWhileWaitingForAdmissionEndsTheRunNormally) {
  start();
  auto reply = admission();
  stop.first.send_replace(true);
  EXPECT_TRUE(result().ok());
  EXPECT_FALSE(cells().active.load());
  EXPECT_EQ(workers->live(), 0u);
}

TEST_F(SpeechEngineTest, AnOverrunEndsTheRunWhileTheDecoderIsStillBusy) {
  // Raised before start() so that the very first turn blocks the decoder.
  hold.send_replace(true);
  start();
  admit();
  at_ns = cells().origin.load();
  // Utterances of 10 s (too long to merge) while the decoder sits on the first: the queue passes
  // its two minutes of audio.
  for (int i = 0; i < 14; ++i) {
    // With one of the 14 utterances at the decoder, 13 remain for the queue: 130 s of speech even
    // before padding, over the 120 s limit.
    play(10, 0.5f);
    play(1.5, 0.0f);
  }
  EXPECT_EQ(result().error(), "TRANSCRIPTION_OVERRUN");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(turns.size(), 1u);
  }
  // The hold is still up here, so the run ended and its workers left without the transcription
  // ever answering.
  EXPECT_EQ(workers->live(), 0u);
}

TEST_F(SpeechEngineTest, AWorkerEndingByAnExceptionIsReportedWhateverElseEndedTheRun) {
  open_detector = []() -> Result<StreamingVad> { throw std::runtime_error("detector exploded"); };
  start();
  ASSERT_TRUE(eventually([this] { return workers->live() == 1; }));
  // A stop alone ends a run with an ok status, so the error expected next shows that the worker's
  // exception takes precedence.
  stop.first.send_replace(true);
  EXPECT_EQ(result().error(), "Cloud transcription worker panicked");
  EXPECT_EQ(workers->live(), 0u);
}

TEST_F(SpeechEngineTest, NoticesGoToTheIntakeAndACaptureFailureAfterAdmissionEndsTheRun) {
  start();
  sender.set_notice(std::string("Audio paused; waiting for the audio device"));
  // The notice may come before the admission request or after listening began: it reaches the
  // intake once either way.
  std::size_t notices = 0;
  bool listening = false;
  // Runs until both have been seen, in whichever order; admission() would fail on a notice that
  // came first.
  while (notices == 0 || !listening) {
    auto event = next();
    if (auto* admit_event = std::get_if<TranscriptEvent::Admit>(&event.kind)) {
      ASSERT_TRUE(admit_event->reply.send(Result<void>{}).ok());
    } else if (auto* notice = std::get_if<TranscriptEvent::Notice>(&event.kind)) {
      ++notices;
      EXPECT_EQ(notice->text, "Audio paused; waiting for the audio device");
    } else {
      ASSERT_TRUE(std::holds_alternative<TranscriptEvent::Listening>(event.kind));
      listening = true;
    }
  }
  EXPECT_EQ(notices, 1u);

  // Clearing the notice is itself an event: a Notice without text.
  sender.set_notice(std::nullopt);
  auto cleared = next();
  ASSERT_TRUE(std::holds_alternative<TranscriptEvent::Notice>(cleared.kind));
  EXPECT_EQ(std::get<TranscriptEvent::Notice>(cleared.kind).text, std::nullopt);

  sender.fail("AUDIO_CAPTURE_INTERRUPTED");
  EXPECT_EQ(result().error(), "AUDIO_CAPTURE_INTERRUPTED");
}

TEST_F(SpeechEngineTest, AnIntakeThatHasGoneEndsTheRunQuietly) {
  start();
  admit();
  // Destroying the receiver closes the transcript channel. The speech and silence below then give
  // the engine a turn it cannot deliver, which must end the run with an ok status rather than an
  // error.
  intake.reset();
  at_ns = cells().origin.load();
  play(1, 0.5f);
  play(2, 0.0f);
  EXPECT_TRUE(result().ok());
  EXPECT_EQ(workers->live(), 0u);
}

}  // namespace speech_engine_test
}  // namespace kestro::voice
