// The live capture's recovery protocol against a fake audio system: the test decides when devices
// change, when the system sleeps and wakes, which opens fail, and moves the timers a retry waits on.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/timers.h"
#include "base/time/clock.h"
#include "native/kestro_native.h"
#include "native/audio/system_audio.h"

namespace {

using namespace kestro::native::audio;
using namespace std::chrono_literals;
using kestro::async::ManualTimers;

// Long enough for a machine under heavy load; a passing run never waits for it.
constexpr auto kDeadline = 60s;

// The audio system as the fake taps and the fake backend see it. Guarded by `mutex`.
struct FakeWorld {
  std::mutex mutex;
  // What the next opens answer, in order; once empty, every open succeeds.
  std::deque<std::optional<std::string>> start_results;
  // A tap copies this when it starts, and deliver() passes the current value to the callback. A
  // rate of 0 makes the start fail with the invalid sample rate message.
  double rate = 48000;
  // An empty value means the output device could not be read, which fails the start. That differs
  // from kNoDevice, an answer with which the start succeeds and the device observer is skipped.
  std::optional<uint32_t> device = 7u;
  bool device_observable = true;
  bool capture_observable = true;
  bool watch_works = true;

  // Counts opens that succeeded. A refused open returns before the increment, so a failed attempt
  // leaves this number as it was while the generation still moves on.
  int taps_started = 0;
  int taps_running = 0;
  // The running tap's callback and the handlers it was given.
  kestro_audio_callback callback = nullptr;
  void* context = nullptr;
  uint64_t generation = 0;
  std::function<void()> device_changed;
  std::function<void()> capture_changed;
  // The backend's handler for a new default output.
  std::function<void()> default_output_changed;

  // Hands one buffer to the running tap's callback, as its audio thread would.
  void deliver() {
    // The lock is held through the callback, so a tap cannot be stopped halfway through a buffer.
    // The callback must therefore not take this mutex itself; Recorder::on_audio locks its own.
    std::lock_guard lock(mutex);
    if (callback == nullptr) return;
    // Four samples over two channels make the two frames passed below.
    float samples[4] = {0.5f, -0.5f, 0.25f, -0.25f};
    float* buffers[1] = {samples};
    uint32_t channels[1] = {2};
    callback(buffers, channels, 1, 2, 1234, 0, generation, context, rate);
  }
  // The handler is copied under the lock and called after it is released. Reopening leads to
  // FakeTap::start and stop, which lock the same non-recursive mutex, so calling it with the lock
  // held could deadlock.
  void change_default_output() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      handler = default_output_changed;
    }
    if (handler) handler();
  }
  // Works like change_default_output(), but the handler belongs to the running tap: once that tap
  // has stopped, this call does nothing.
  void change_device() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      handler = device_changed;
    }
    if (handler) handler();
  }
};

class FakeTap final : public AudioTap {
 public:
  explicit FakeTap(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
  ~FakeTap() override { stop(); }

  std::optional<std::string> start(kestro_audio_callback callback, void* context,
                                   uint64_t generation) override {
    std::lock_guard lock(world_->mutex);
    // An entry is used up by one open, whatever it says. An entry without a value lets the open go
    // ahead; one with a string refuses it, even if the string is empty. A refusal returns before
    // any counter, callback or running_ changes, so a later stop() on this tap has nothing to
    // undo.
    if (!world_->start_results.empty()) {
      auto result = world_->start_results.front();
      world_->start_results.pop_front();
      if (result) return result;
    }
    ++world_->taps_started;
    ++world_->taps_running;
    world_->callback = callback;
    world_->context = context;
    world_->generation = generation;
    running_ = true;
    // Copied so that sample_rate() can answer without the lock, and so that a later change of the
    // world's rate does not alter a tap that is already open.
    rate_ = world_->rate;
    return std::nullopt;
  }
  void stop() override {
    std::lock_guard lock(world_->mutex);
    // A tap that never started, or was stopped before, must leave the world alone. The destructor
    // calls stop() again, and without this check an old tap being destroyed would clear the
    // callback of the tap that replaced it and count taps_running down twice.
    if (!running_) return;
    running_ = false;
    --world_->taps_running;
    world_->callback = nullptr;
    world_->device_changed = nullptr;
    world_->capture_changed = nullptr;
  }
  double sample_rate() const override { return rate_; }
  std::optional<uint32_t> output_device() override {
    std::lock_guard lock(world_->mutex);
    return world_->device;
  }
  // The device number is ignored, so change_device() reaches the handler whichever device was
  // asked for.
  bool observe_output_device(uint32_t, std::function<void()> changed) override {
    std::lock_guard lock(world_->mutex);
    if (!world_->device_observable) return false;
    world_->device_changed = std::move(changed);
    return true;
  }
  bool observe_capture(std::function<void()> changed) override {
    std::lock_guard lock(world_->mutex);
    if (!world_->capture_observable) return false;
    world_->capture_changed = std::move(changed);
    return true;
  }
  // Drops the two handlers set through the tap. The default output handler is set through the
  // backend and stays until unwatch_default_output().
  void remove_observers() override {
    std::lock_guard lock(world_->mutex);
    world_->device_changed = nullptr;
    world_->capture_changed = nullptr;
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  bool running_ = false;
  double rate_ = 0;
};

class FakeBackend final : public AudioBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
  std::unique_ptr<AudioTap> create_tap() override { return std::make_unique<FakeTap>(world_); }
  // This handler is stored apart from the tap's own, and stopping a tap does not clear it. That
  // lets a new default output reach the capture while no tap is running, for instance between a
  // failed attempt and its retry.
  bool watch_default_output(std::function<void()> changed) override {
    std::lock_guard lock(world_->mutex);
    if (!world_->watch_works) return false;
    world_->default_output_changed = std::move(changed);
    return true;
  }
  void unwatch_default_output() override {
    std::lock_guard lock(world_->mutex);
    world_->default_output_changed = nullptr;
  }

 private:
  std::shared_ptr<FakeWorld> world_;
};

class FakeSleepWake final : public SleepWakeSource {
 public:
  void subscribe(std::function<void()> will_sleep, std::function<void()> did_wake) override {
    std::lock_guard lock(mutex_);
    will_sleep_ = std::move(will_sleep);
    did_wake_ = std::move(did_wake);
  }
  void unsubscribe() override {
    std::lock_guard lock(mutex_);
    will_sleep_ = nullptr;
    did_wake_ = nullptr;
  }
  void sleep() { call(&FakeSleepWake::will_sleep_); }
  void wake() { call(&FakeSleepWake::did_wake_); }
  // Both handlers are set and cleared together, so looking at one of them is enough.
  bool subscribed() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(will_sleep_);
  }

 private:
  // Takes a pointer to the member so that sleep() and wake() share the same steps: copy the
  // handler under the lock, then call it unlocked. A handler that calls back into subscribe() or
  // unsubscribe() would otherwise lock mutex_ twice.
  void call(std::function<void()> FakeSleepWake::*member) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = this->*member;
    }
    if (handler) handler();
  }
  std::mutex mutex_;
  std::function<void()> will_sleep_;
  std::function<void()> did_wake_;
};

// Timers that move only when the test says so, for the retries a capture schedules.
struct DrivenTimers {
  // Must be declared before timers, whose initializer uses it.
  kestro::time::ManualClock clock;
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>(clock);

  // The delay of the retry waiting on the timers, once one is there (none after kDeadline).
  std::optional<std::chrono::nanoseconds> pending_retry() {
    // The wait is needed because the delay comes from what on_state returns. A test woken by the
    // failed call may get here before the capture has put the retry on the timers.
    if (!timers->wait_for_pending(1, kDeadline)) return std::nullopt;
    // The time still to go, not the full delay: a 10 ms retry would read as 1 ms after an advance
    // of 9 ms.
    return *timers->next_due() - timers->now();
  }
  void advance(std::chrono::nanoseconds by) { timers->advance(by); }
};

// One call of the state callback, with the text copied. A missing message and an empty one compare
// as different.
struct StateCall {
  std::optional<std::string> message;
  bool interrupted;
  bool long_window;
  bool operator==(const StateCall&) const = default;
};

// Lets a failed comparison print readable values: failed("gone") shows as ("gone", 1, 0) and
// kRecovered as (NULL, 0, 0).
std::ostream& operator<<(std::ostream& out, const StateCall& call) {
  return out << "(" << (call.message ? "\"" + *call.message + "\"" : std::string("NULL")) << ", "
             << call.interrupted << ", " << call.long_window << ")";
}

const StateCall kInterrupted{std::nullopt, true, false};
// Reported on wake, even though the sleep before it has already reported kInterrupted.
const StateCall kInterruptedLong{std::nullopt, true, true};
const StateCall kRecovered{std::nullopt, false, false};
// A failed attempt still counts as interrupted, so the flag stays true until kRecovered.
StateCall failed(std::string message) { return {std::move(message), true, false}; }

// The caller's side: what the callbacks saw, and what the state callback answers after a failed
// attempt.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<StateCall> calls;
  std::deque<double> answers;  // empty: 2 seconds
  // One entry for each buffer received, so the size also tells whether audio came after a stop.
  std::vector<uint64_t> audio_generations;

  void answer(std::initializer_list<double> seconds) {
    std::lock_guard lock(mutex);
    answers.assign(seconds.begin(), seconds.end());
  }
  // Records the call, wakes await_calls(), then returns the retry delay in seconds. Only calls
  // with a message use up an answer. With answers {0.25, 0.5}, the opening kInterrupted gets 2.0
  // and leaves the queue alone, the first failure gets 0.25 and the second 0.5. A negative answer
  // ends the recovery.
  static double on_state(const char* message, bool interrupted, bool long_window, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    self->calls.push_back({message ? std::optional<std::string>(message) : std::nullopt, interrupted, long_window});
    self->changed.notify_all();
    if (message == nullptr || self->answers.empty()) return 2.0;
    const double answer = self->answers.front();
    self->answers.pop_front();
    return answer;
  }
  static void on_audio(float**, uint32_t*, uint32_t, uint32_t, uint64_t, int32_t, uint64_t generation,
                       void* context, double) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    self->audio_generations.push_back(generation);
  }
  // Waits until `count` state calls have come; returns them all.
  std::vector<StateCall> await_calls(size_t count) {
    std::unique_lock lock(mutex);
    // On a timeout the calls so far are returned, so a missing call shows up as a failed
    // comparison instead of a hang. More than `count` calls may come back, which is why tests
    // compare the whole list or its size.
    changed.wait_for(lock, kDeadline, [&] { return calls.size() >= count; });
    return calls;
  }
  std::vector<StateCall> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::optional<uint64_t> last_generation() {
    std::lock_guard lock(mutex);
    if (audio_generations.empty()) return std::nullopt;
    return audio_generations.back();
  }
};

class LiveCaptureTest : public ::testing::Test {
 protected:
  // Opens the capture on the fakes. The checks are EXPECT because gtest's ASSERT macros need a
  // function returning void; the tests themselves assert that the handle is not null.
  void* start() {
    double rate = 0;
    char* error = nullptr;
    void* handle = start_system_audio({backend, sleep_wake, retries.timers}, &Recorder::on_audio,
                                      &Recorder::on_state, &recorder, &rate, &error);
    EXPECT_EQ(error, nullptr) << error;
    kestro_system_audio_free_error(error);
    EXPECT_EQ(rate, 48000);
    return handle;
  }
  // The generation of the open that delivers audio now.
  std::optional<uint64_t> delivered_generation() {
    // The callback runs inside deliver(), so its generation is recorded on return. With no tap
    // running nothing is added, and the result is the generation of an earlier buffer, if there
    // was one. Tests therefore wait for kRecovered before they ask.
    world->deliver();
    return recorder.last_generation();
  }
  int taps_started() {
    std::lock_guard lock(world->mutex);
    return world->taps_started;
  }
  int taps_running() {
    std::lock_guard lock(world->mutex);
    return world->taps_running;
  }
  // Queues one refusal per message. The opens after those succeed again.
  void fail_next_opens(std::vector<std::string> messages) {
    std::lock_guard lock(world->mutex);
    for (auto& message : messages) world->start_results.push_back(message);
  }

  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(world);
  std::shared_ptr<FakeSleepWake> sleep_wake = std::make_shared<FakeSleepWake>();
  DrivenTimers retries;
  // The capture holds a plain pointer to this as its context, so a test has to stop its handle
  // before the fixture is destroyed.
  Recorder recorder;
};

// The status is read from its highest byte down, so 0x6E6F7065 gives n, o, p, e. A single byte
// outside the printable range turns the whole value into a decimal number, whether it is the first
// (0x7F) or the last (0x1F).
TEST(AudioStatusMessage, FourPrintableBytesReadAsACodeOtherwiseAsANumber) {
  struct Case {
    int32_t status;
    const char* expected;
  };
  const Case cases[] = {
      {static_cast<int32_t>(0x6E6F7065), "Creating the system audio tap failed (nope)"},  // 'nope'
      {static_cast<int32_t>(0x21646576), "Creating the system audio tap failed (!dev)"},  // '!dev'
      {static_cast<int32_t>(0x77686F3F), "Creating the system audio tap failed (who?)"},  // 'who?'
      {-50, "Creating the system audio tap failed (-50)"},
      {6, "Creating the system audio tap failed (6)"},  // the audio server refused the connection
      {0, "Creating the system audio tap failed (0)"},
      {static_cast<int32_t>(0x7F6F7065), "Creating the system audio tap failed (2138009701)"},  // DEL is not printable
      {static_cast<int32_t>(0x6E6F701F), "Creating the system audio tap failed (1852796959)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_status_message("Creating the system audio tap", c.status), c.expected) << c.status;
  }
  // 0x20, the space, is the lowest byte that still counts as printable, one above the 0x1F that
  // failed in the table.
  EXPECT_EQ(audio_status_message("Starting system audio capture", 0x20202020),
            "Starting system audio capture failed (    )");
}

// A buffer holds bytes / (channels * 4) frames, rounded down, with four bytes to a float sample.
// For {4096, 1024} with {2, 1} channels that is 512 and 256, so the result is 256. 4095 bytes in
// two channels are 511.875 frames and give 511, as a partial frame must not be read.
TEST(TapFrameCount, IsTheSmallestWholeFrameCountOverAllBuffers) {
  struct Case {
    std::vector<uint32_t> bytes;
    std::vector<uint32_t> channels;
    uint32_t expected;
  };
  const Case cases[] = {
      {{4096, 2048}, {2, 1}, 512},
      {{4096, 1024}, {2, 1}, 256},
      {{4096}, {2}, 512},
      {{4095}, {2}, 511},
      {{4096, 4096}, {2, 0}, 0},  // a buffer without channels holds no frames
      {{0}, {2}, 0},
      {{7680}, {6}, 320},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tap_frame_count(c.bytes.data(), c.channels.data(), static_cast<uint32_t>(c.bytes.size())), c.expected)
        << c.bytes[0] << "/" << c.channels[0];
  }
}

TEST(SystemAudioStart, ANullCallbackOrOutParameterReturnsNullAndWritesNothing) {
  auto world = std::make_shared<FakeWorld>();
  Recorder recorder;
  double rate = -1;
  char* error = reinterpret_cast<char*>(0x1);  // must stay as it is
  struct Case {
    kestro_audio_callback audio;
    kestro_audio_state_callback state;
    double* rate;
    char** error;
  };
  const Case cases[] = {
      {nullptr, &Recorder::on_state, &rate, &error},
      {&Recorder::on_audio, nullptr, &rate, &error},
      {&Recorder::on_audio, &Recorder::on_state, nullptr, &error},
      {&Recorder::on_audio, &Recorder::on_state, &rate, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_system_audio({std::make_shared<FakeBackend>(world), nullptr, {}}, c.audio, c.state, &recorder,
                                 c.rate, c.error),
              nullptr);
    // The exported entry point has to refuse the same arguments as the one that takes its parts
    // from the caller.
    EXPECT_EQ(kestro_system_audio_start(c.audio, c.state, &recorder, c.rate, c.error), nullptr);
  }
  // The start values -1 and 0x1 would show any write, even one of zero or null. The 0x1 pointer is
  // compared but not read through.
  EXPECT_EQ(rate, -1);
  EXPECT_EQ(error, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(world->taps_started, 0);

  // Both calls must accept null. Other tests rely on it when they free an error that was not set.
  kestro_system_audio_stop(nullptr);
  kestro_system_audio_free_error(nullptr);
}

TEST(SystemAudioStart, FailuresReturnTheirTextAndLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"tap", [](FakeWorld& w) { w.start_results.push_back("Creating the system audio tap failed (6)"); },
       "Creating the system audio tap failed (6)"},
      {"tap without text", [](FakeWorld& w) { w.start_results.push_back(""); }, "Could not start audio capture"},
      {"default device", [](FakeWorld& w) { w.device = std::nullopt; }, "Could not observe the default audio device"},
      {"physical device", [](FakeWorld& w) { w.device_observable = false; },
       "Could not observe the physical audio device"},
      {"capture device", [](FakeWorld& w) { w.capture_observable = false; },
       "Could not observe the audio capture device"},
      {"device changes", [](FakeWorld& w) { w.watch_works = false; }, "Could not observe audio device changes"},
      {"rate", [](FakeWorld& w) { w.rate = 0; }, "System audio reported an invalid sample rate"},
  };
  // Every case gets a fresh world, so neither a scripted answer nor a leftover handler can reach
  // the next one. The rate case can be noticed only after the tap has started, because a FakeTap
  // reports 0 until then; so it also tests that a running tap is closed again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<FakeWorld>();
    c.arrange(*world);
    auto sleep_wake = std::make_shared<FakeSleepWake>();
    Recorder recorder;
    double rate = -1;
    char* error = nullptr;
    void* handle = start_system_audio({std::make_shared<FakeBackend>(world), sleep_wake, {}}, &Recorder::on_audio,
                                      &Recorder::on_state, &recorder, &rate, &error);
    EXPECT_EQ(handle, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, c.expected);
    kestro_system_audio_free_error(error);
    EXPECT_EQ(rate, -1);
    EXPECT_EQ(world->taps_running, 0);
    EXPECT_FALSE(world->default_output_changed);
    EXPECT_FALSE(sleep_wake->subscribed());
    // A failed first start is reported through the error text alone. The state callback is for a
    // capture that was already open.
    EXPECT_TRUE(recorder.snapshot().empty());
  }
}

TEST(SystemAudioStart, ANoDeviceAnswerSkipsTheDeviceObserver) {
  auto world = std::make_shared<FakeWorld>();
  world->device = kNoDevice;
  world->device_observable = false;  // would fail if it were asked
  Recorder recorder;
  double rate = 0;
  char* error = nullptr;
  void* handle = start_system_audio({std::make_shared<FakeBackend>(world), nullptr, {}}, &Recorder::on_audio,
                                    &Recorder::on_state, &recorder, &rate, &error);
  ASSERT_NE(handle, nullptr) << error;
  kestro_system_audio_stop(handle);
}

TEST_F(LiveCaptureTest, StartDeliversTheFirstGenerationAndStopReleasesEverything) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(delivered_generation(), 1u);
  EXPECT_EQ(taps_running(), 1);
  EXPECT_TRUE(sleep_wake->subscribed());

  kestro_system_audio_stop(handle);
  EXPECT_EQ(taps_running(), 0);
  EXPECT_FALSE(world->default_output_changed);
  EXPECT_FALSE(world->capture_changed);
  EXPECT_FALSE(sleep_wake->subscribed());
  // With the callback cleared this delivers nothing, so the one generation recorded is from the
  // buffer before the stop.
  world->deliver();
  EXPECT_EQ(recorder.audio_generations.size(), 1u);
  EXPECT_TRUE(recorder.snapshot().empty());
}

TEST_F(LiveCaptureTest, ANewDefaultOutputReopensWithTheNextGeneration) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  world->change_default_output();
  // One reopening makes two calls, kInterrupted before it and kRecovered after it. Waiting for
  // both means the new tap is in place when the next buffer is delivered.
  EXPECT_EQ(recorder.await_calls(2), (std::vector<StateCall>{kInterrupted, kRecovered}));
  EXPECT_EQ(delivered_generation(), 2u);

  // A change of the recorded device does the same.
  world->change_device();
  EXPECT_EQ(recorder.await_calls(4), (std::vector<StateCall>{kInterrupted, kRecovered, kInterrupted, kRecovered}));
  EXPECT_EQ(delivered_generation(), 3u);
  EXPECT_EQ(taps_running(), 1);
  kestro_system_audio_stop(handle);
}

TEST_F(LiveCaptureTest, AChangeSeenByAnEarlierOpenIsIgnored) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  std::function<void()> first_open_changed;
  {
    std::lock_guard lock(world->mutex);
    // Copied now because stopping the first tap clears the world's handler. The copy stands for a
    // notification that was already on its way when the tap closed.
    first_open_changed = world->capture_changed;
  }
  world->change_default_output();
  recorder.await_calls(2);
  first_open_changed();  // late news from generation 1
  world->change_default_output();
  // Had the late change been taken, generation 3 would have been replaced by a fourth.
  EXPECT_EQ(recorder.await_calls(4).size(), 4u);
  EXPECT_EQ(delivered_generation(), 3u);
  kestro_system_audio_stop(handle);
  EXPECT_EQ(recorder.snapshot().size(), 4u);
  // The start and the two default output changes; the late call added none.
  EXPECT_EQ(taps_started(), 3);
}

TEST_F(LiveCaptureTest, SleepClosesIgnoresDeviceChangesAndWakeReopensWithTheLongWindow) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  sleep_wake->sleep();
  EXPECT_EQ(recorder.await_calls(1), (std::vector<StateCall>{kInterrupted}));
  // Comes while the capture is closed for sleep. Had it been acted on, the wake would not open
  // generation 2 and the list of calls would be longer.
  world->change_default_output();
  sleep_wake->wake();
  EXPECT_EQ(recorder.await_calls(3), (std::vector<StateCall>{kInterrupted, kInterruptedLong, kRecovered}));
  EXPECT_EQ(delivered_generation(), 2u);  // the device change during sleep opened nothing
  EXPECT_EQ(taps_started(), 2);
  kestro_system_audio_stop(handle);
  EXPECT_EQ(recorder.snapshot().size(), 3u);
}

TEST_F(LiveCaptureTest, AFailedAttemptWaitsForItsRetryWhichADeviceChangeCancels) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  fail_next_opens({"Creating the system audio tap failed (6)"});
  world->change_default_output();
  EXPECT_EQ(recorder.await_calls(2),
            (std::vector<StateCall>{kInterrupted, failed("Creating the system audio tap failed (6)")}));
  // The recorder has no answers queued, so on_state returned its default of 2 seconds.
  EXPECT_EQ(retries.pending_retry(), 2s);
  EXPECT_EQ(taps_running(), 0);

  // A device change starts over before the retry is due: it continues the series (no new
  // "interrupted") and succeeds.
  world->change_default_output();
  EXPECT_EQ(recorder.await_calls(3), (std::vector<StateCall>{kInterrupted, failed("Creating the system audio tap failed (6)"),
                                                              kRecovered}));
  // The failed attempt used up generation 2 although it delivered nothing, so the next open is
  // generation 3.
  EXPECT_EQ(delivered_generation(), 3u);

  // The retry that was scheduled before comes too late to do anything. A later change opens
  // exactly one more generation, which proves the stale retry opened none.
  retries.advance(2s);
  world->change_default_output();
  EXPECT_EQ(recorder.await_calls(5).size(), 5u);
  EXPECT_EQ(delivered_generation(), 4u);
  kestro_system_audio_stop(handle);
  EXPECT_EQ(recorder.snapshot().size(), 5u);
}

TEST_F(LiveCaptureTest, ARetryThatComesDueTriesAgainWithinTheSameSeries) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  fail_next_opens({"first", "second"});
  // These seconds become the 250 ms and 500 ms delays checked below.
  recorder.answer({0.25, 0.5});
  world->change_default_output();
  recorder.await_calls(2);
  EXPECT_EQ(retries.pending_retry(), 250ms);
  retries.advance(250ms);
  // Waiting for the second failure comes first: pending_retry() would otherwise have no new retry
  // to look at until that attempt is over.
  recorder.await_calls(3);
  EXPECT_EQ(retries.pending_retry(), 500ms);
  retries.advance(500ms);
  EXPECT_EQ(recorder.await_calls(4),
            (std::vector<StateCall>{kInterrupted, failed("first"), failed("second"), kRecovered}));
  // The series is over: the next change begins a new one.
  world->change_default_output();
  // Index 4 is the fifth call, the first after the four of the finished series. A capture still in
  // its old series would not report kInterrupted again.
  EXPECT_EQ(recorder.await_calls(6)[4], kInterrupted);
  kestro_system_audio_stop(handle);
}

TEST_F(LiveCaptureTest, ANegativeAnswerEndsRecoveryUntilStop) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  fail_next_opens({"gone"});
  recorder.answer({-1});
  world->change_default_output();
  recorder.await_calls(2);

  // Nothing brings it back: device changes, sleep and wake.
  world->change_default_output();
  sleep_wake->sleep();
  sleep_wake->wake();
  world->deliver();
  kestro_system_audio_stop(handle);
  EXPECT_EQ(retries.timers->pending(), 0u) << "no retry was scheduled";
  EXPECT_EQ(recorder.snapshot(), (std::vector<StateCall>{kInterrupted, failed("gone")}));
  // Only the first start counts. The refused open is not included, and a reopening after the
  // negative answer would make it 2.
  EXPECT_EQ(taps_started(), 1);
  EXPECT_EQ(recorder.audio_generations.size(), 0u);
}

TEST_F(LiveCaptureTest, StopWithARetryPendingPreventsIt) {
  void* handle = start();
  ASSERT_NE(handle, nullptr);
  fail_next_opens({"gone"});
  world->change_default_output();
  recorder.await_calls(2);
  // Makes sure the retry is on the timers before the stop; otherwise the test could pass without
  // having had a retry to cancel.
  ASSERT_TRUE(retries.pending_retry().has_value());
  kestro_system_audio_stop(handle);
  retries.advance(2s);
  EXPECT_EQ(recorder.snapshot().size(), 2u);
  EXPECT_EQ(taps_started(), 1);
  EXPECT_EQ(taps_running(), 0);
}

TEST(LiveCaptureTimer, ARetryRunsOnceItsDelayHasPassed) {
  auto world = std::make_shared<FakeWorld>();
  DrivenTimers retries;
  Recorder recorder;
  recorder.answer({0.01});
  double rate = 0;
  char* error = nullptr;
  void* handle = start_system_audio({std::make_shared<FakeBackend>(world), nullptr, retries.timers},
                                    &Recorder::on_audio, &Recorder::on_state, &recorder, &rate, &error);
  ASSERT_NE(handle, nullptr);
  {
    std::lock_guard lock(world->mutex);
    world->start_results.push_back("busy");
  }
  world->change_default_output();
  recorder.await_calls(2);
  ASSERT_EQ(retries.pending_retry(), 10ms);
  // 9 of the 10 ms: the retry must still be waiting. The last millisecond then makes it due.
  retries.advance(9ms);
  EXPECT_EQ(retries.timers->pending(), 1u) << "the retry ran before its time";
  retries.advance(1ms);
  EXPECT_EQ(recorder.await_calls(3), (std::vector<StateCall>{kInterrupted, failed("busy"), kRecovered}));
  kestro_system_audio_stop(handle);
}

TEST(LiveCaptureTimer, StopDropsARetryThatIsNotDueYet) {
  auto world = std::make_shared<FakeWorld>();
  Recorder recorder;
  // An hour, far longer than kDeadline, so the retry cannot come due during the test.
  recorder.answer({3600});
  double rate = 0;
  char* error = nullptr;
  void* handle = start_system_audio({std::make_shared<FakeBackend>(world), nullptr, {}}, &Recorder::on_audio,
                                    &Recorder::on_state, &recorder, &rate, &error);
  ASSERT_NE(handle, nullptr);
  {
    std::lock_guard lock(world->mutex);
    world->start_results.push_back("busy");
  }
  world->change_default_output();
  recorder.await_calls(2);
  // The capture's own timers: stop returns at once, not in an hour, and nothing runs after it.
  kestro_system_audio_stop(handle);
  EXPECT_EQ(recorder.snapshot().size(), 2u);
}

TEST(SystemAudioPermission, StartsAndStopsATapAndReportsItsFailure) {
  struct Case {
    std::optional<std::string> start_result;
    bool granted;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, true, nullptr},
      {"Creating the system audio tap failed (6)", false, "Creating the system audio tap failed (6)"},
      {"", false, "Could not request system audio access"},
  };
  for (const auto& c : cases) {
    auto world = std::make_shared<FakeWorld>();
    world->start_results.push_back(c.start_result);
    FakeTap tap(world);
    // Starts as a non-null value so that the success case shows the function really sets it to
    // null.
    char* error = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(request_permission(tap, &error), c.granted);
    if (c.error == nullptr) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, c.error);
    }
    kestro_system_audio_free_error(error);
    // The tap is still alive here, so a count of 0 means request_permission() stopped it itself
    // and did not leave that to the destructor.
    EXPECT_EQ(world->taps_running, 0);
  }
}

TEST(AudioHostTime, FollowsTheBootClock) {
  timespec before{};
  clock_gettime(CLOCK_BOOTTIME, &before);
  const uint64_t first = kestro_audio_host_time_ns();
  const uint64_t second = kestro_audio_host_time_ns();
  // The clock is read before the calls, so its value is a lower limit. Seconds are widened to 64
  // bits before the multiplication: 5 s and 20 ns become 5000000020, more than 32 bits can hold.
  // Equal readings are allowed, since two calls may fall on the same tick.
  EXPECT_GE(first, static_cast<uint64_t>(before.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(before.tv_nsec));
  EXPECT_GE(second, first);
}

}  // namespace
