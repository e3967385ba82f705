// The decoder thread: the WAV data it sends (read back by SoX and libsndfile), the retry schedules
// on a driven clock, what ends the run, a quiet stop in the middle of a request, the cleaning of
// annotations and the filters for texts without words or with runaway repetitions.
#include "src/voice/audio/cloud_decoder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/task.h"
#include "base/async/time.h"
#include "base/async/timers.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets the environment of the test.
extern char** environ;

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// ---- WAV data ----

// Runs `args` and returns its standard output, or nothing when it could not run or failed.
std::optional<std::string> output_of(std::vector<std::string> args, const std::filesystem::path& out) {
  // The pointers lead into the strings of `args`, which is taken by value and so stays alive and
  // writable through the spawn. The list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens `out` as descriptor 1 in the child only. O_TRUNC lets several calls share one file
  // without leftovers from a longer earlier output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // Reports failure through its return value, not through errno.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only then is it repeated.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A child killed by a signal counts as failed too, and its partial output is not read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return test_support::read_text(out);
}

TEST(CloudDecoderWav, SoxAndLibsndfileReadThe16KilohertzMono16BitData) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each value tests one conversion rule: 0.5 × 32,767 = 16,383.5 becomes 16383, and 0.00002 ×
  // 32,767 ≈ 0.66 becomes 0 where rounding would give 1. NaN must be handled before the cast,
  // since converting it to an integer is undefined; it comes out as 0.
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, 0.00002f, -0.00002f, nan};
  auto wav = encode_wav(samples);
  ASSERT_TRUE(wav.ok());
  // A 44-byte header and two bytes per sample: 64 bytes for these ten.
  ASSERT_EQ(wav->size(), 44u + 2 * samples.size());
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");

  test_support::TempFolder folder;
  const auto file = folder.path() / "turn.wav";
  {
    // The inner scope closes the stream, so the bytes are on file before another program opens it.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
  }
  const auto text = folder.path() / "stdout";
  // Each call returns the whole output, so the expected strings keep the line break that soxi
  // prints.
  const auto sox = [&](const char* flag) { return output_of({"soxi", flag, file.string()}, text); };
  EXPECT_EQ(sox("-r"), "16000\n");
  EXPECT_EQ(sox("-c"), "1\n");
  EXPECT_EQ(sox("-b"), "16\n");
  EXPECT_EQ(sox("-s"), "10\n");
  EXPECT_EQ(sox("-e"), "Signed Integer PCM\n");

  // Truncated toward zero after × 32,767; 1.5 and -1.5 are clamped first, so -32,768 never occurs.
  const std::string script =
      "import soundfile, sys\n"
      "data, rate = soundfile.read(sys.argv[1], dtype='int16')\n"
      "info = soundfile.info(sys.argv[1])\n"
      "print(rate, info.channels, info.subtype, ' '.join(str(v) for v in data))\n";
  EXPECT_EQ(output_of({"/usr/bin/python3", "-c", script, file.string()}, text),
            "16000 1 PCM_16 0 16383 -16383 32767 -32767 32767 -32767 0 0 0\n");
}

// ---- the decoder thread on a driven clock ----

// One attempt the fake transcription saw.
struct Attempt {
  nanoseconds at;
  std::size_t wav_bytes;
  // Read as the attempt begins, so it shows how far the turns before this one had moved the mark.
  std::uint64_t decoded_through;
};

// Runs the real decoder on its own thread against a scripted provider. Jobs go in through `queue`,
// requests reach fake_transcribe on the runtime, and results come back through `engine`. By
// default a retry delay moves the manual clock at once, so minutes of retries take no real time;
// with wait_on_timers the test must advance the timers itself. Queue, script and switches are set
// before start().
class DecoderTest : public ::testing::Test {
 protected:
  // The thread holds pointers to the runtime and the clock, so it must be joined before the
  // members go. This also covers a test that an ASSERT ended early, since destroying a joinable
  // std::thread would terminate the program.
  ~DecoderTest() override {
    stop->store(true);
    engine.close();
    if (thread.joinable()) thread.join();
  }

  // The answer of the next attempt: scripted answers first, then `otherwise`.
  Result<std::string> answer() {
    std::lock_guard lock(mutex);
    if (script.empty()) return otherwise;
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }

  // Static, with its arguments by value, so that everything the coroutine uses apart from the
  // fixture lives in its own frame.
  static asio::awaitable<Result<std::string>> fake_transcribe(DecoderTest* test, std::vector<std::uint8_t> wav) {
    {
      // The lock ends with this block: a std::mutex must not be held across a co_await, which may
      // resume on another thread.
      std::lock_guard lock(test->mutex);
      test->attempts.push_back({test->clock.monotonic(), wav.size(), test->activity->decoded_through.load()});
    }
    // The manual clock does not reach an hour by itself, so the request stays open.
    if (test->hang_requests) co_await async::sleep(1h);  // until the attempt is abandoned
    co_return test->answer();
  }

  // Moves `events` into the run, so a second start needs a new channel, and the earlier thread
  // must have been joined.
  void start() {
    CloudDecoderRun run{
        .runtime = &runtime,
        .transcribe = [this](std::vector<std::uint8_t> wav, Source) { return fake_transcribe(this, std::move(wav)); },
        .queue = queue,
        .events = std::move(events),
        .activity = activity,
        .stop = stop,
        .policy = {},
        .clock = &clock,
        .sleep = wait_on_timers ? std::function<void(nanoseconds)>()
                                : [this](nanoseconds d) {
                                    clock.advance(d);
                                    if (on_sleep) on_sleep();
                                  },
        .workers = {},
    };
    // The init-capture moves the run into the thread; `mutable` allows it to be moved on from
    // there.
    thread = std::thread([run = std::move(run)]() mutable { run_cloud_decoder(std::move(run)); });
  }

  // Blocks until the decoder sends something. On a closed channel it records a failure and returns
  // a made-up DecoderStopped, so that loops waiting for that event still end.
  EngineEvent next_event() {
    auto event = engine.blocking_recv();
    if (!event) ADD_FAILURE() << "the decoder closed its channel without DecoderStopped";
    return event ? std::move(*event) : EngineEvent{EngineEvent::DecoderStopped{}};
  }

  // Every event up to and including DecoderStopped, after the leading Ready.
  std::vector<EngineEvent> events_to_the_end() {
    EXPECT_TRUE(std::holds_alternative<EngineEvent::Ready>(next_event().kind));
    std::vector<EngineEvent> out;
    while (true) {
      out.push_back(next_event());
      if (std::holds_alternative<EngineEvent::DecoderStopped>(out.back().kind)) return out;
    }
  }

  // Measured from the first attempt, because the clock's starting value does not matter. Without
  // attempts the list is empty and front() is never called.
  std::vector<nanoseconds> attempt_offsets() {
    std::lock_guard lock(mutex);
    std::vector<nanoseconds> out;
    for (const auto& a : attempts) out.push_back(a.at - attempts.front().at);
    return out;
  }

  // The audio is 1,600 samples, 0.1 s at 16 kHz, whatever the times say; the times only label the
  // turn.
  static DecodeJob job(std::uint64_t start_ms, std::uint64_t end_ms) {
    DecodeJob out;
    out.samples.assign(1'600, 0.25f);
    out.start_ms = start_ms;
    out.end_ms = end_ms;
    out.generation = 1;
    return out;
  }

  // Declared before the timers and the runtime built on it, since members are constructed in this
  // order and destroyed in reverse.
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<DecodeQueue> queue = std::make_shared<DecodeQueue>();
  std::shared_ptr<SpeechActivity> activity = std::make_shared<SpeechActivity>();
  StopFlag stop = new_stop_flag();
  // Only a placeholder: the initializer of `engine` below replaces it with the sender of the
  // channel the test reads. It must therefore be declared before `engine`, or that assignment
  // would reach an unconstructed member.
  EngineSender events = engine_channel().first;
  EngineReceiver engine = [this] {
    auto [tx, rx] = engine_channel();
    events = std::move(tx);
    return std::move(rx);
  }();
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};

  std::mutex mutex;  // guards script, otherwise and attempts
  std::deque<Result<std::string>> script;
  Result<std::string> otherwise = std::string("unused");
  std::vector<Attempt> attempts;
  // Makes every request hang, for a test that stops the decoder in the middle of one.
  bool hang_requests = false;
  // Runs on the decoder thread after each delay has moved the clock; unused when wait_on_timers is
  // set.
  std::function<void()> on_sleep;
  // The retry delays wait on the runtime's timers instead of moving the clock in `sleep`.
  bool wait_on_timers = false;
  std::thread thread;
};

TEST_F(DecoderTest, AProviderThatKeepsFailingCostsOneTurnAfterThreeAttempts) {
  // The three timeouts use up the first job, so the fourth answer goes to the second.
  script = {Err("PROVIDER_TIMEOUT"), Err("PROVIDER_TIMEOUT"), Err("PROVIDER_TIMEOUT"), std::string("Hello there.")};
  ASSERT_TRUE(queue->push(job(1'000, 2'500)).ok());
  ASSERT_TRUE(queue->push(job(9'000, 9'800)).ok());
  start();
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Ready>(next_event().kind));
  auto turn = next_event();
  ASSERT_TRUE(std::holds_alternative<EngineEvent::Decoded>(turn.kind));
  const auto& decoded = std::get<EngineEvent::Decoded>(turn.kind);
  EXPECT_EQ(decoded.text, "Hello there.");
  EXPECT_EQ(decoded.start_ms, 9'000u);
  EXPECT_EQ(decoded.end_ms, 9'800u);
  // The clock moves only in retry delays, so the turn carries the very time of its attempt.
  EXPECT_EQ(decoded.recognized_at, attempts[3].at);

  // Delays of 500 ms and 1 s separate the three attempts. The fourth has the same offset as the
  // third: giving up on a turn adds no delay before the next.
  EXPECT_EQ(attempt_offsets(), (std::vector<nanoseconds>{0ms, 500ms, 1'500ms, 1'500ms}));
  EXPECT_EQ(attempts[0].wav_bytes, 44u + 3'200u);
  EXPECT_EQ(attempts[3].decoded_through, 2'500u);  // the dropped turn still advanced it
  auto dropped = reports->events_for("voice_turn_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].message, "A Listen turn was dropped after the provider kept failing");
  // The duration comes from the job's times, 2,500 - 1,000 = 1,500 ms, and not from its 0.1 s of
  // samples.
  EXPECT_EQ(dropped[0].data.dump(), R"({"error":"PROVIDER_TIMEOUT","attempts":3,"source":"system","durationMs":1500})");
}

TEST_F(DecoderTest, AnUnreachablePlatformIsRetriedForTwoMinutesThenEndsTheRun) {
  otherwise = Err("NETWORK_UNAVAILABLE");
  ASSERT_TRUE(queue->push(job(0, 1'000)).ok());
  start();
  auto tail = events_to_the_end();
  ASSERT_EQ(tail.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<EngineEvent::Failed>(tail[0].kind));
  EXPECT_EQ(std::get<EngineEvent::Failed>(tail[0].kind).message, "NETWORK_UNAVAILABLE");

  // 0.5 s more per attempt up to 5 s, the last delay cut to what remains of 120 s; the attempt at
  // 120 s is the last.
  std::vector<nanoseconds> expected{0ms};
  // The first ten delays add up to 27.5 s and eighteen more of 5 s lead to 117.5 s. The next would
  // end at 122.5 s and is cut to 120 s, which makes 30 attempts in all.
  for (int attempt = 1; expected.back() < 120s; ++attempt) {
    expected.push_back(std::min<nanoseconds>(expected.back() + 500ms * std::min(attempt, 10), 120s));
  }
  EXPECT_EQ(attempt_offsets(), expected);
  // Two fixed points that do not depend on the loop above: the first delay, and the tenth, where
  // the growth reaches its limit.
  EXPECT_EQ(expected[1], 500ms);
  EXPECT_EQ(expected[10] - expected[9], 5s);
}

TEST_F(DecoderTest, WhatEndsTheRunLoudlyOrQuietly) {
  struct Case {
    const char* what;
    Result<std::string> first;
    bool stop_in_delay;
    std::optional<std::string> failed;
    std::size_t attempts;
  };
  // Each case queues two jobs but expects one attempt, so the second job must never reach the
  // provider.
  const Case cases[] = {
      {"an unknown code ends the run at once", Err("INVALID_BODY"), false, "INVALID_BODY", 1},
      {"the run finishing drops the job quietly", Err("LISTEN_FINISHING"), false, std::nullopt, 1},
      {"the stop code drops the job quietly", Err("CLOUD_TRANSCRIPTION_STOPPED"), false, std::nullopt, 1},
      {"a stop during a retry delay ends it quietly", Err("RATE_LIMITED"), true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round moved its sender away and its stop flag may be set, so each round gets a
    // new channel, flag and queue.
    auto [tx, rx] = engine_channel();
    events = std::move(tx);
    engine = std::move(rx);
    stop = new_stop_flag();
    queue = std::make_shared<DecodeQueue>();
    attempts.clear();
    script = {c.first};
    otherwise = std::string("never reached");
    // Sets the flag within the first retry delay, so the decoder finds it before it can make a
    // second attempt.
    on_sleep = c.stop_in_delay ? std::function<void()>([this] { stop->store(true); }) : nullptr;
    ASSERT_TRUE(queue->push(job(0, 1'000)).ok());
    ASSERT_TRUE(queue->push(job(5'000, 6'000)).ok());
    start();
    auto tail = events_to_the_end();
    // Joined here so that `attempts` can be read without the lock and start() can assign `thread`
    // again; assigning over a joinable thread would terminate the program.
    thread.join();
    // A loud end is Failed followed by DecoderStopped, a quiet one DecoderStopped alone.
    ASSERT_EQ(tail.size(), c.failed ? 2u : 1u);
    if (c.failed) {
      EXPECT_EQ(std::get<EngineEvent::Failed>(tail[0].kind).message, *c.failed);
    }
    EXPECT_EQ(attempts.size(), c.attempts);
  }
}

TEST_F(DecoderTest, AStopDuringALongRequestEndsTheAttemptQuietly) {
  hang_requests = true;
  ASSERT_TRUE(queue->push(job(0, 1'000)).ok());
  start();
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Ready>(next_event().kind));
  // Waits until the request is under way; a stop set earlier could end the run with no attempt at
  // all. The lock is released at the end of each round, which lets the fake record its attempt.
  while (true) {
    std::lock_guard lock(mutex);
    if (!attempts.empty()) break;
  }
  stop->store(true);
  // The first event after Ready is already the end: neither a Failed nor a Decoded comes from the
  // abandoned request.
  EXPECT_TRUE(std::holds_alternative<EngineEvent::DecoderStopped>(next_event().kind));
  thread.join();
  EXPECT_EQ(attempts.size(), 1u);
}

TEST_F(DecoderTest, ARetryWaitsOnATimerThatTheRunsStopCutsShort) {
  // Gives the run an empty `sleep`, so its delays become timers that the test can see and advance.
  wait_on_timers = true;
  script = {Err("RATE_LIMITED"), Err("RATE_LIMITED")};
  otherwise = std::string("never reached");
  ASSERT_TRUE(queue->push(job(0, 1'000)).ok());
  start();
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Ready>(next_event().kind));
  // Takes the lock because the decoder is still running while the test polls.
  const auto attempts_made = [this] {
    std::lock_guard lock(mutex);
    return attempts.size();
  };
  // The first delay runs out on the timer: the second attempt follows.
  ASSERT_TRUE(test_support::eventually([&] { return timers->next_due() == clock.monotonic() + 500ms; }));
  // Safe only after the wait above: advancing before the timer is set would leave it due 500 ms
  // after the new time.
  timers->advance(500ms);
  ASSERT_TRUE(test_support::eventually([&] { return attempts_made() == 2; }));
  // Parked on the second delay, the decoder ends as soon as the run stops; the timer never fires.
  ASSERT_TRUE(test_support::eventually([&] { return timers->next_due() == clock.monotonic() + 1s; }));
  // The clock stands at 500 ms and the timer is due at 1,500 ms, so only the stop flag can end
  // this wait.
  stop->store(true);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::DecoderStopped>(next_event().kind));
  thread.join();
  EXPECT_EQ(attempts_made(), 2u);
  EXPECT_EQ(attempt_offsets(), (std::vector<nanoseconds>{0ms, 500ms}));
}

TEST_F(DecoderTest, AnnotationsAndRepetitionsYieldNoTurnButStillAdvanceDecodedThrough) {
  // The first three answers are empty once cleaned and the fourth is one word four times over;
  // only the fifth holds a turn.
  script = {std::string("[BLANK_AUDIO]"), std::string(" (music) "), std::string("\u266A\u266A"),
            std::string("Yes. yes, YES yes!"), std::string("Hello (laughs) there")};
  for (std::uint64_t k = 0; k < 5; ++k) ASSERT_TRUE(queue->push(job(k * 3'000, k * 3'000 + 1'000)).ok());
  start();
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Ready>(next_event().kind));
  // The next event is already the fifth job's text, which shows that the other four sent nothing.
  auto turn = next_event();
  ASSERT_TRUE(std::holds_alternative<EngineEvent::Decoded>(turn.kind));
  EXPECT_EQ(std::get<EngineEvent::Decoded>(turn.kind).text, "Hello there");
  ASSERT_EQ(attempts.size(), 5u);
  // Each attempt sees the end of the job before it: 1,000 for the second, 10,000 for the fifth.
  for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(attempts[k].decoded_through, (k - 1) * 3'000 + 1'000) << k;
}

// ---- cleaning and repetition ----

TEST(TranscriptText, CleaningRemovesNonSpeechAnnotationsOnly) {
  // Brackets go only when they hold a known annotation, whatever its case or inner spacing, so
  // "(unintelligible)" stays. Notes go when nothing else is there, but stay around sung words. An
  // unclosed bracket is kept, and an annotation inside it is still removed. Runs of white space
  // shrink to one space and the ends are trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"Hello (laughs) there", "Hello there"},
      {"[BLANK_AUDIO]", ""},
      {"(Music)", ""},
      {"\u266A \u266A", ""},
      {"\u266A la la \u266A", "\u266A la la \u266A"},
      {"*  Applause *  Thanks", "Thanks"},
      {"[ SILENCE ] so  (Noise)then", "so then"},
      {"(\u041C\u0443\u0437\u044B\u043A\u0430) \u0414\u0430", "\u0414\u0430"},  // "(Музыка) Да"
      {"(unintelligible) we should go", "(unintelligible) we should go"},
      {"[ and then", "[ and then"},
      {"(music then (noise) end", "(music then end"},
      {"  spaced\t out \n ", "spaced out"},
  };
  for (const auto& [input, cleaned] : cases) EXPECT_EQ(clean_transcript(input), cleaned) << input;
}

TEST(TranscriptText, RunawayRepetitionsAreFourRepeatsOfUpToTwelveWords) {
  // Leaves a space after the last word as well, which must not affect the result.
  const auto times = [](std::string words, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += words + " ";
    return out;
  };
  // These two sit on either side of the limit: four repeats of twelve words count as runaway, four
  // of thirteen do not.
  const std::string twelve = "one two three four five six seven eight nine ten eleven twelve";
  const std::string thirteen = twelve + " thirteen";
  // Words are compared without case or punctuation. The repeats may follow other text but must
  // reach the end: "no no no no and then we left" passes as speech. Dashes alone hold no words, so
  // they cannot repeat.
  const std::pair<std::string, bool> cases[] = {
      {"yes yes yes yes", true},
      {"Yes. yes, YES! \"yes\"", true},
      {"yes yes yes", false},
      {"thank you thank you thank you thank you", true},
      {"thank you thank you thank you", false},
      {"So I said " + times(twelve, 4), true},
      {times(thirteen, 4), false},
      {"no no no no and then we left", false},
      {"\u0414\u0430 \u0434\u0430 \u0414\u0410 \u0434\u0430", true},  // Cyrillic, lower-cased
      {"-- -- -- --", false},
  };
  for (const auto& [text, runaway] : cases) EXPECT_EQ(has_runaway_repetition(text), runaway) << text;
}

}  // namespace
}  // namespace kestro::voice
