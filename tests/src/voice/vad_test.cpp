// The streaming detector against a scripted model: the window probe, batching with the context
// prepended, and the hysteresis that turns window probabilities into speech segments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "src/voice/audio/speech_errors.h"
#include "src/voice/audio/vad.h"

namespace kestro::voice {

void PrintTo(const SpeechEvent& event, std::ostream* out) {
  if (event.kind == SpeechEvent::Kind::start) {
    *out << "Start(" << event.start << ")";
  } else {
    *out << "End(" << event.start << ", " << event.end << ")";
  }
}

namespace {

constexpr float kSpeech = 0.9f;
constexpr float kSilence = 0.1f;
constexpr float kUncertain = 0.4f;
constexpr std::uint64_t kWindow = 512;

// What the scripted model saw and what it answers.
struct Script {
  std::size_t probe_count = 64;         // probabilities the probe gets
  std::deque<float> probabilities;      // one per analysed window, in order
  std::vector<std::vector<float>> calls;  // every buffer after the probe
  std::string fail_with;                // the next detection fails with this
  std::size_t short_by = 0;             // answers this many probabilities too few
};

// Answers the probe with `probe_count` values, then for each call one probability per window:
// 0.99 for the context windows (which the detector must discard) and the next scripted values
// (silence when the script has run out) for the new ones.
class ScriptedModel final : public VadModel {
 public:
  explicit ScriptedModel(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Status detect(std::span<const float> samples, std::vector<float>& probabilities) override {
    if (!script_->fail_with.empty()) return Err(script_->fail_with);
    if (!probed_) {
      probed_ = true;
      probabilities.assign(script_->probe_count, 0.0f);
      return {};
    }
    script_->calls.emplace_back(samples.begin(), samples.end());
    const std::size_t windows = (samples.size() + kWindow - 1) / kWindow;
    probabilities.assign(48, 0.99f);
    for (std::size_t i = 48; i < windows; ++i) {
      float p = kSilence;
      if (!script_->probabilities.empty()) {
        p = script_->probabilities.front();
        script_->probabilities.pop_front();
      }
      probabilities.push_back(p);
    }
    probabilities.resize(probabilities.size() - script_->short_by);
    return {};
  }

 private:
  std::shared_ptr<Script> script_;
  bool probed_ = false;
};

struct Detector {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  StreamingVad vad = std::move(StreamingVad::create(std::make_unique<ScriptedModel>(script))).value();

  // Appends `count` windows of probability `p` to the script.
  Detector& then(std::size_t count, float p) {
    script->probabilities.insert(script->probabilities.end(), count, p);
    return *this;
  }
  // Pushes the scripted windows, made whole steps with uncertain ones (which change no phase), and
  // returns every event.
  std::vector<SpeechEvent> run() {
    if (const std::size_t partial = script->probabilities.size() % 8; partial != 0) then(8 - partial, kUncertain);
    return push(script->probabilities.size() * kWindow);
  }
  std::vector<SpeechEvent> push(std::size_t samples) {
    auto events = vad.push(std::vector<float>(samples, 0.0f));
    EXPECT_TRUE(events.ok()) << events.error();
    return events.ok() ? std::move(events).value() : std::vector<SpeechEvent>{};
  }
  std::vector<SpeechEvent> finish() {
    auto events = vad.finish();
    EXPECT_TRUE(events.ok()) << events.error();
    return events.ok() ? std::move(events).value() : std::vector<SpeechEvent>{};
  }
};

SpeechEvent start(std::uint64_t window) { return SpeechEvent::started(window * kWindow); }
SpeechEvent end(std::uint64_t from, std::uint64_t to) { return SpeechEvent::ended(from * kWindow, to * kWindow); }
using Events = std::vector<SpeechEvent>;

TEST(StreamingVad, MeasuresTheWindowFromTheProbe) {
  struct Case {
    std::size_t probe_count;
    std::size_t window;  // 0: construction fails with the unusable-window text
  } cases[] = {{64, 512}, {128, 256}, {32, 1024}, {0, 0}, {3, 0}, {100, 0}};
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->probe_count = c.probe_count;
    auto vad = StreamingVad::create(std::make_unique<ScriptedModel>(script));
    if (c.window == 0) {
      ASSERT_FALSE(vad.ok()) << c.probe_count;
      EXPECT_EQ(vad.error(), "The voice activity model reported an unusable analysis window");
      continue;
    }
    ASSERT_TRUE(vad.ok()) << vad.error();
    EXPECT_EQ(vad->window(), c.window);
    EXPECT_EQ(vad->context_windows() * c.window, 24'576u);
    EXPECT_EQ(vad->step_windows() * c.window, 4'096u);
  }
  auto failing = std::make_shared<Script>();
  failing->fail_with = "no memory";
  auto vad = StreamingVad::create(std::make_unique<ScriptedModel>(failing));
  ASSERT_FALSE(vad.ok());
  EXPECT_EQ(vad.error(), "Could not initialize voice activity detection: no memory");
}

TEST(StreamingVad, ThresholdsInWindowsOfFiveHundredTwelveSamples) {
  const VadThresholds t = VadThresholds::for_window(512);
  EXPECT_EQ(t.min_speech, 7u);
  EXPECT_EQ(t.max_segment, 687u);
  EXPECT_EQ(t.short_pause, 5u);
  EXPECT_EQ(t.cut_pause, 3u);
  EXPECT_EQ(t.long_pause, 15u);
  EXPECT_EQ(t.long_segment, 37u);
  // A window longer than a threshold still needs one window.
  EXPECT_EQ(VadThresholds::for_window(8'192).cut_pause, 1u);
}

TEST(StreamingVad, AnalysesWholeStepsAfterTheContextOfWhatWasAnalysedBefore) {
  Detector d;
  d.push(4'095);
  EXPECT_TRUE(d.script->calls.empty()) << "less than one step waits";
  EXPECT_TRUE(d.finish().empty());
  EXPECT_TRUE(d.script->calls.empty()) << "finish leaves less than a step unanalysed";
  EXPECT_EQ(d.vad.pending_samples(), 4'095u);

  // Samples numbered so that the context can be recognised: the next one completes the step.
  std::vector<float> numbered(4'096 * 10);
  for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i] = static_cast<float>(i + 1);
  ASSERT_TRUE(d.vad.push(std::span<const float>(numbered).first(1)).ok());
  ASSERT_EQ(d.script->calls.size(), 1u);
  const std::vector<float> first = d.script->calls[0];
  ASSERT_EQ(first.size(), 24'576u + 4'096);
  for (std::size_t i = 0; i < 24'576 + 4'095; ++i) ASSERT_EQ(first[i], 0.0f) << "zero context, then the pending zeros";
  EXPECT_EQ(first.back(), 1.0f);
  EXPECT_EQ(d.vad.windows_seen(), 8u);

  // Ten more steps with batch steps 1: eight in one call, then two.
  // 40,959 samples pending: nine whole steps, analysed as eight in one call and then one.
  ASSERT_TRUE(d.vad.push(std::span<const float>(numbered).subspan(1, 4'096 * 10 - 1)).ok());
  ASSERT_EQ(d.script->calls.size(), 3u);
  EXPECT_EQ(d.vad.pending_samples(), 4'095u);
  EXPECT_EQ(d.vad.windows_seen(), 8u + 72u);
  EXPECT_EQ(d.script->calls[2].size(), 24'576u + 4'096);
  const std::vector<float> batch = d.script->calls[1];
  ASSERT_EQ(batch.size(), 24'576u + 8 * 4'096);
  // Its context is the last 24,576 samples of the first call.
  for (std::size_t i = 0; i < 24'576; ++i) ASSERT_EQ(batch[i], first[first.size() - 24'576 + i]) << i;
  EXPECT_EQ(batch[24'576], 2.0f);
}

TEST(StreamingVad, WaitsForTheBatchStepsThenTakesUpToEight) {
  Detector d;
  d.vad.set_batch_steps(3);
  d.push(2 * 4'096);
  EXPECT_TRUE(d.script->calls.empty());
  d.push(4'096);
  ASSERT_EQ(d.script->calls.size(), 1u);
  EXPECT_EQ(d.script->calls[0].size(), 24'576u + 3 * 4'096);

  d.vad.set_batch_steps(12);
  EXPECT_EQ(d.vad.batch_steps(), 8u);
  d.push(8 * 4'096 + 100);
  ASSERT_EQ(d.script->calls.size(), 2u);
  EXPECT_EQ(d.script->calls[1].size(), 24'576u + 8 * 4'096);
  EXPECT_EQ(d.vad.pending_samples(), 100u);
  d.vad.set_batch_steps(0);
  EXPECT_EQ(d.vad.batch_steps(), 1u);
}

TEST(StreamingVad, ScoringFailuresCarryTheirCause) {
  Detector failing;
  failing.script->fail_with = "graph compute failed";
  auto failed = failing.vad.push(std::vector<float>(4'096));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Voice activity detection failed: graph compute failed");

  Detector short_answer;
  short_answer.script->short_by = 1;
  auto few = short_answer.vad.push(std::vector<float>(4'096));
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error(), "The voice activity model returned fewer probabilities than expected");
}

TEST(StreamingVad, StartsAfterEightSpeechWindowsCarryingTheFirstOne) {
  // Windows 0 … 6 of speech are not enough; the window with index 7 starts the segment at 0.
  Detector seven;
  EXPECT_EQ(seven.then(7, kSpeech).then(40, kSilence).run(), Events{});
  Detector eight;
  EXPECT_EQ(eight.then(8, kSpeech).run(), Events{start(0)});
  // Uncertain windows count towards the minimum while the phase is Speech.
  Detector uncertain;
  EXPECT_EQ(uncertain.then(3, kSilence).then(1, kSpeech).then(7, kUncertain).run(), Events{start(3)});
  // NaN is uncertain too.
  Detector nan;
  EXPECT_EQ(nan.then(1, kSpeech).then(7, std::numeric_limits<float>::quiet_NaN()).run(), Events{start(0)});
}

TEST(StreamingVad, EndsAtTheStartOfAPauseLongEnoughForTheSegment) {
  struct Case {
    const char* name;
    std::size_t speech;   // windows from window 0
    std::size_t silence;  // then
    Events expected;
  } cases[] = {
      // 1 s of speech and 200 ms of silence: too short a segment for a short pause, and the long
      // pause (15 windows) is not reached.
      {"OneSecondThenTwoHundredMs", 31, 7, {start(0)}},
      {"OneSecondThenLongPause", 31, 16, {start(0), end(0, 31)}},
      {"OneSecondThenFifteenWindows", 31, 15, {start(0)}},
      // 2 s of speech: 180 ms (5 windows) of silence ends it, at the first silent window.
      {"TwoSecondsThenTwoHundredMs", 63, 7, {start(0), end(0, 63)}},
      {"TwoSecondsThenFourWindows", 63, 4, {start(0)}},
      {"TwoSecondsThenLongPause", 63, 20, {start(0), end(0, 63)}},
      // A burst under 250 ms followed by a long pause leaves no trace.
      {"ShortBurst", 7, 30, {}},
  };
  for (const auto& c : cases) {
    Detector d;
    EXPECT_EQ(d.then(c.speech, kSpeech).then(c.silence, kSilence).run(), c.expected) << c.name;
  }
}

TEST(StreamingVad, UncertainWindowsNeitherEndNorExtendAPause) {
  Detector d;
  // Speech 0 … 30; silence from 31; uncertain 34 … 43; silent again from 44. The pause counts from
  // 31, so the long pause ends the segment at window 46 with End at 31.
  d.then(31, kSpeech).then(3, kSilence).then(10, kUncertain).then(3, kSilence);
  EXPECT_EQ(d.run(), (Events{start(0), end(0, 31)}));
  // Without the last silent windows the segment stays open.
  Detector open;
  open.then(31, kSpeech).then(3, kSilence).then(10, kUncertain);
  EXPECT_EQ(open.run(), Events{start(0)});
  // A speech window in between restarts the pause.
  Detector restarted;
  restarted.then(20, kSpeech).then(10, kSilence).then(1, kSpeech).then(10, kSilence);
  EXPECT_EQ(restarted.run(), Events{start(0)});
}

TEST(StreamingVad, SplitsATwentyFiveSecondMonologueAtItsLatestPauseOrWhereItStands) {
  // 782 windows (25 s) of speech with one pause of exactly four silent windows at window 469
  // (15 s): cut at the pause's first window when the segment reaches 687 windows.
  Detector paused;
  paused.then(469, kSpeech).then(4, kSilence).then(782 - 473, kSpeech);
  EXPECT_EQ(paused.run(), (Events{start(0), end(0, 469), start(469)}));
  EXPECT_EQ(paused.finish(), Events{end(469, 784)});

  // Three silent windows are not a cut pause: cut exactly 687 windows after the segment start.
  Detector unpaused;
  unpaused.then(469, kSpeech).then(3, kSilence).then(782 - 472, kSpeech);
  EXPECT_EQ(unpaused.run(), (Events{start(0), end(0, 687), start(687)}));

  // A segment reaching the limit inside a pause is cut at that pause.
  Detector in_pause;
  in_pause.then(684, kSpeech).then(4, kSilence);
  EXPECT_EQ(in_pause.run(), (Events{start(0), end(0, 684), start(684)}));
}

TEST(StreamingVad, FinishEndsAnOpenSegmentAtTheWindowCountAndResetStartsAfresh) {
  Detector idle;
  EXPECT_EQ(idle.then(16, kSilence).run(), Events{});
  EXPECT_EQ(idle.finish(), Events{});

  Detector speaking;
  EXPECT_EQ(speaking.then(16, kSpeech).run(), Events{start(0)});
  EXPECT_EQ(speaking.finish(), Events{end(0, 16)});
  EXPECT_EQ(speaking.finish(), Events{}) << "back in Idle";

  Detector pausing;
  EXPECT_EQ(pausing.then(10, kSpeech).then(6, kSilence).run(), Events{start(0)});
  EXPECT_EQ(pausing.finish(), Events{end(0, 16)}) << "the window count, not the pause start";

  Detector unstarted;
  EXPECT_EQ(unstarted.then(8, kSilence).then(5, kSpeech).then(3, kSilence).run(), Events{});
  EXPECT_EQ(unstarted.finish(), Events{});

  // finish analyses the whole steps still pending first.
  Detector batched;
  batched.vad.set_batch_steps(4);
  batched.then(16, kSpeech);
  EXPECT_EQ(batched.run(), Events{});
  EXPECT_EQ(batched.finish(), (Events{start(0), end(0, 16)}));

  // After a reset positions count from zero again, over a zero context.
  speaking.vad.set_batch_steps(2);
  speaking.vad.reset();
  EXPECT_EQ(speaking.vad.windows_seen(), 0u);
  EXPECT_EQ(speaking.vad.batch_steps(), 1u);
  std::vector<float> ones(4'096, 1.0f);
  speaking.then(8, kSpeech);
  auto events = speaking.vad.push(ones);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, Events{start(0)});
  const std::vector<float>& call = speaking.script->calls.back();
  for (std::size_t i = 0; i < 24'576; ++i) ASSERT_EQ(call[i], 0.0f) << i;
}

}  // namespace
}  // namespace kestro::voice
