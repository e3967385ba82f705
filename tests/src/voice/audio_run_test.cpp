// The Listen audio run's companions on a hand-driven clock: the level meter's events, the
// inactivity watch, and how the run reports an engine that ended while the session still ran.
#include "src/voice/session/audio_run.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "src/voice/audio/level_meter.h"
#include "src/voice/session/dialogue.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/session/stop.h"
#include "tests/src/voice/listen_cloud_fixture.h"

namespace kestro::voice::audio_run_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// The test stands in for the capture side: it writes loudness and signal times into the cells that
// the meter and the watch poll, and moves their timers by hand. What the meter emits comes in on
// the runtime, so it is collected under a mutex and read back as a copy.
class AudioRunTest : public cloud_fixture::ListenCloudTest {
 protected:
  // Moves the hand-driven clock one period at a time, each time once the task waits again.
  void step(std::chrono::nanoseconds period, int times) {
    // Advancing before the task has parked on its timer would lose a tick, so each round first
    // waits for a pending timer. An ASSERT here only leaves this helper; the test itself goes on.
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(timers->wait_for_pending(1)) << i;
      timers->advance(period);
    }
    // Once the task is parked again, the work of the last tick is done and its effects can be
    // checked. A task that ends on the last tick fails this wait, so a final tick of that kind
    // needs a bare advance() instead.
    ASSERT_TRUE(timers->wait_for_pending(1));
  }
  // Keeps the larger of the stored and the new loudness, so a quieter chunk never lowers a peak.
  // Comparing bit patterns as integers works because non-negative floats sort in the same order as
  // their bits.
  void raise_level(float loudness) {
    std::uint32_t seen = cells->level.load();
    const auto bits = std::bit_cast<std::uint32_t>(loudness);
    // A failed exchange reloads `seen`, so the loop ends either when the store succeeds or when
    // the cell already holds at least this level.
    while (seen < bits && !cells->level.compare_exchange_weak(seen, bits)) {
    }
  }
  std::vector<std::string> levels() {
    std::lock_guard lock(mutex);
    return emitted;
  }
  // The returned callback holds `this`, so the metering task must end before the fixture does.
  level_meter::EmitToMain recorder() {
    return [this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(event, "voice-audio-level");
      emitted.push_back(json::write_compact(payload));
      return Status{};
    };
  }
  std::optional<VoiceStatus> status() { return stored_status(*voice); }
  bool installed() { return session_installed(*voice); }

  // Shared with the task under test, which reads what the test stores here.
  std::shared_ptr<CaptureCells> cells = std::make_shared<CaptureCells>();
  std::mutex mutex;  // guards emitted
  std::vector<std::string> emitted;
  std::shared_ptr<SpeechWorkers> workers = std::make_shared<SpeechWorkers>();
};

TEST_F(AudioRunTest, TheLevelMeterSendsPeaksWhileThereIsSoundAndOneZeroAfterIt) {
  auto metering = async::spawn_joinable(
      runtime, level_meter::run(recorder(), std::string(cloud_fixture::kSessionText), cells, stop.second));
  // No sound since the start: nothing.
  step(33ms, 5);
  // Five ticks over an untouched level: a meter that starts in silence does not send even a zero.
  EXPECT_TRUE(levels().empty());

  // Two chunks between ticks: their peak. A clipped signal reads 1.
  raise_level(0.2f);
  raise_level(0.5f);
  step(33ms, 1);
  // Lower than the 0.5 before it, so this shows that each tick resets the cell. Had the old peak
  // stayed, raise_level would have left it at 0.5.
  raise_level(0.2f);
  step(33ms, 1);
  raise_level(1.0f);
  step(33ms, 1);
  // Silence: one zero, then nothing.
  step(33ms, 4);
  const std::string session(cloud_fixture::kSessionText);
  EXPECT_EQ(levels(), (std::vector<std::string>{R"({"sessionId":")" + session + R"(","level":0.5})",
                                                R"({"sessionId":")" + session + R"(","level":0.2})",
                                                R"({"sessionId":")" + session + R"(","level":1.0})",
                                                R"({"sessionId":")" + session + R"(","level":0.0})"}));

  // A stop ends the meter without another event.
  raise_level(0.3f);
  // The 0.3 is still waiting in the cell here; the count staying at four shows that the stop does
  // not flush it.
  stop.first.send_replace(true);
  EXPECT_TRUE(joined(metering).ok());
  EXPECT_EQ(levels().size(), 4u);
}

TEST(LevelEventTest, TheLevelIsWrittenInItsShortestForm) {
  // Widened to a double, 0.1f would print as 0.10000000149011612; the shortest digits that give
  // back the same float are 0.1. The second value needs all eight digits.
  EXPECT_EQ(json::write_compact(level_meter::level_event("s", 0.1f)), R"({"sessionId":"s","level":0.1})");
  EXPECT_EQ(json::write_compact(level_meter::level_event("s", 0.33333334f)),
            R"({"sessionId":"s","level":0.33333334})");
}

TEST_F(AudioRunTest, SixHundredSecondsWithoutSoundEndTheSessionForSilence) {
  open_installed();
  // Not activated yet: it only looks once a second.
  auto watching = async::spawn_joinable(
      runtime, watch_inactivity(context(), std::string(cloud_fixture::kSessionText), cells, stop.second));
  // 650 s is past the 600 s limit, yet the session stays, because no signal time has been stored
  // and the silence has no start to count from.
  step(1s, 650);
  EXPECT_TRUE(installed());

  // Activated now; sound again after 300 s keeps the session for another 600 s.
  cells->last_signal = static_cast<std::uint64_t>(clock.host().count());
  step(1s, 300);
  cells->last_signal = static_cast<std::uint64_t>(clock.host().count());
  // 599 s after the second sound is 899 s after the first, so a watch that counted from activation
  // would have ended the session by now.
  step(1s, 599);
  EXPECT_TRUE(installed());
  // Not step(): the watch ends on this tick and sets no further timer to wait for.
  timers->advance(1s);
  EXPECT_TRUE(joined(watching).ok());
  EXPECT_FALSE(installed());
  EXPECT_EQ(status()->stop_reason, "silence");
}

TEST_F(AudioRunTest, AnyChangeOfTheStopSignalEndsTheInactivityWatch) {
  auto watching = async::spawn_joinable(
      runtime, watch_inactivity(context(), std::string(cloud_fixture::kSessionText), cells, stop.first.subscribe()));
  step(1s, 1);
  // The value sent is false, so it is the send itself that ends the watch and not a stop request.
  stop.first.send_replace(false);
  EXPECT_TRUE(joined(watching).ok());
}

// Hears nothing.
class DeafModel final : public VadModel {
 public:
  Status detect(std::span<const float> samples, std::vector<float>& probabilities) override {
    // One probability per window of 512 samples, a partial window counting as a whole one: 513
    // samples give (513 + 511) / 512 = 2, and none give 0.
    probabilities.assign((samples.size() + 511) / 512, 0.0f);
    return {};
  }
};

TEST_F(AudioRunTest, AnEngineThatEndsWhileTheSessionRunsEndsTheSessionWithAnError) {
  struct Case {
    const char* name;
    bool stopping;
    std::optional<std::string> error;  // none: the session is left alone
  };
  // Both cases run on the one session opened below, so their order matters: the first must leave
  // it installed for the second to end it.
  const Case cases[] = {
      {"the session is stopping", true, std::nullopt},
      {"the intake has gone", false, std::string(kCaptureStoppedUnexpectedly)},
  };
  open_installed();
  for (const Case& c : cases) {
    auto [sender, receiver] = audio_channel();
    // The receiving end is destroyed at once in both cases, so only the stop signal tells them
    // apart. `sender` lives until the end of the round, so the test does not close the audio
    // channel.
    auto [events, intake] = transcript_channel();
    { auto gone = std::move(intake); }
    auto [finish_tx, finish_rx] = async::watch(false);
    if (c.stopping) stop.first.send_replace(true);
    LiveRun live{std::string(cloud_fixture::kSessionText),
                 std::move(receiver),
                 16'000,
                 std::nullopt,
                 {},
                 std::move(events),
                 std::make_shared<SpeechActivity>(),
                 stop.first.subscribe(),
                 finish_tx,
                 "project-1",
                 std::make_shared<async::Mutex<Dialogue>>(),
                 owner,
                 nullptr};
    EngineSeams seams;
    seams.open_detector = [] { return StreamingVad::create(std::make_unique<DeafModel>()); };
    seams.workers = workers;
    // The run returns ok in both cases; the failure shows only in the stored status.
    EXPECT_TRUE(run(run_transcription(context(), std::move(live), seams)).ok());
    if (c.error) {
      EXPECT_FALSE(installed()) << c.name;
      EXPECT_EQ(status()->phase, "error") << c.name;
      EXPECT_EQ(status()->error, *c.error) << c.name;
    } else {
      EXPECT_TRUE(installed()) << c.name;
    }
    EXPECT_EQ(workers->live(), 0u) << c.name;
    // Clears the stop for the next round, whose run subscribes afresh.
    stop.first.send_replace(false);
  }
}

}  // namespace
}  // namespace kestro::voice::audio_run_test
