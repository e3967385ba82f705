// System audio through the real native layer into the capture channel, against a PulseAudio
// server each test starts for itself (tests/support/private_pulse.h): speech made with espeak-ng
// is played into its null sink.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time/clock.h"
#include "native/kestro_native.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/audio_errors.h"
#include "src/voice/audio/audio_native.h"
#include "src/voice/audio/audio_stream.h"
#include "tests/support/eventually.h"
#include "tests/support/private_pulse.h"
#include "tests/support/temp_folder.h"

namespace kestro::voice {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::run_program;

// Everything the consumer end of a capture channel received, read on a thread of its own as the
// segmenter thread does. Destroying it stops the thread through the waker, as the engine does.
class ChunkReader {
 public:
  explicit ChunkReader(std::pair<async::Receiver<AudioChunk>, ChunkWaker> taken)
      : waker_(std::move(taken.second)), thread_([this, chunks = std::move(taken.first)]() mutable {
          for (auto chunk = chunks.blocking_recv(); chunk.ok() && !stopping_; chunk = chunks.blocking_recv()) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(chunk).value());
          }
        }) {}
  ~ChunkReader() {
    stopping_ = true;
    waker_.wake();
    if (thread_.joinable()) thread_.join();
  }

  // The newest generation after `after` with a chunk holding a non-zero sample, if any.
  std::optional<std::uint64_t> heard_after(std::uint64_t after) {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> newest;
    for (const auto& chunk : received_) {
      if (chunk.generation <= after || (newest && chunk.generation <= *newest)) continue;
      for (const std::uint8_t byte : chunk.samples) {
        if (byte != 0) {
          newest = chunk.generation;
          break;
        }
      }
    }
    return newest;
  }
  std::vector<AudioChunk> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits for the end of the stream.
  void join() { thread_.join(); }

 private:
  ChunkWaker waker_;
  std::mutex mutex_;
  std::vector<AudioChunk> received_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "libpulse is not instrumented for ThreadSanitizer";
#endif
    ASSERT_EQ(run_program({"espeak-ng", "-v", "en-us", "-w", speech_.string(), "Hello."}), 0);
    ASSERT_TRUE(pulse_.start()) << pulse_.log();
  }

  // Plays the speech into the sink, again whenever it has ended, until `heard` holds.
  template <class Heard>
  bool play_until(Heard heard) {
    std::optional<test_support::SinkPlayer> player;
    return eventually([&] {
      if (!player || !player->running()) player.emplace(speech_);
      return heard();
    });
  }

  test_support::TempFolder folder_;
  fs::path speech_ = folder_.path() / "speech.wav";
  test_support::PrivatePulse pulse_{folder_.path()};
};

TEST_F(PulseCapture, SpeechArrivesAsChunksAtTheSinkRateUntilTheStreamStops) {
  auto started = SystemAudioStream::start();
  ASSERT_TRUE(started.ok()) << started.error();
  SystemAudioStream stream = std::move(started).value();
  EXPECT_EQ(stream.sample_rate, 48'000u);
  ASSERT_TRUE(stream.receiver.has_value());
  AudioReceiver receiver = std::move(*stream.receiver);
  stream.receiver.reset();
  ChunkReader reader(receiver.take_chunks());

  const std::uint64_t origin = host_time_ns();
  receiver.cells().origin.store(origin, std::memory_order_release);
  receiver.cells().active.store(true, std::memory_order_release);
  ASSERT_TRUE(play_until([&] { return reader.heard_after(0) == 1u; }));
  EXPECT_GT(receiver.cells().last_signal.load(), origin);
  EXPECT_GT(level_from_bits(receiver.cells().level.load()), 0.0f);

  std::move(stream).stop();
  reader.join();
  const std::uint64_t stopped = host_time_ns() - origin;
  const auto received = reader.received();
  ASSERT_FALSE(received.empty());
  std::uint64_t previous = 0;
  for (const auto& chunk : received) {
    EXPECT_EQ(chunk.sample_rate, 48'000u);
    EXPECT_EQ(chunk.generation, 1u);
    EXPECT_EQ(chunk.source, Source::system);
    EXPECT_EQ(chunk.samples.size() % 2, 0u);
    EXPECT_FALSE(chunk.samples.empty());
    // Rebased to the origin, in capture order.
    EXPECT_GE(chunk.captured_at, previous);
    EXPECT_LT(chunk.captured_at, stopped);
    previous = chunk.captured_at;
  }
  EXPECT_EQ(*receiver.notice().borrow(), std::nullopt);
}

TEST_F(PulseCapture, AnUnloadedSinkPausesAndItsReturnReopensWithANewGeneration) {
  struct Call {
    std::optional<std::string> message;
    bool interrupted;
    double answer;
  };
  // The real callbacks, with every state call written down on its way.
  struct Recorder {
    CallbackContext context;
    std::mutex mutex;
    std::vector<Call> calls;  // guarded by mutex

    static double on_state(const char* message, bool interrupted, bool long_window, void* self) {
      auto* recorder = static_cast<Recorder*>(self);
      const double answer = receive_state(message, interrupted, long_window, &recorder->context);
      std::lock_guard lock(recorder->mutex);
      recorder->calls.push_back({message ? std::optional<std::string>(message) : std::nullopt, interrupted, answer});
      return answer;
    }
    static void on_audio(float** buffers, std::uint32_t* counts, std::uint32_t buffer_count, std::uint32_t frames,
                         std::uint64_t host_time, std::int32_t source, std::uint64_t generation, void* self,
                         double rate) {
      receive_audio(buffers, counts, buffer_count, frames, host_time, source, generation,
                    &static_cast<Recorder*>(self)->context, rate);
    }
    std::vector<Call> taken() {
      std::lock_guard lock(mutex);
      return calls;
    }
  };

  auto [sender, receiver] = audio_channel();
  ChunkReader reader(receiver.take_chunks());
  // The recovery window reads a clock that stands still: however slowly the sink comes back, the
  // retries keep their schedule and never give up; the real server decides only the generations.
  time::ManualClock clock;
  Recorder recorder{CallbackContext(std::move(sender), clock), {}, {}};
  double rate = 0;
  char* error = nullptr;
  // Stopped before the recorder goes, whatever ends the test.
  const std::unique_ptr<void, void (*)(void*)> capture(
      kestro_system_audio_start(&Recorder::on_audio, &Recorder::on_state, &recorder, &rate, &error),
      &kestro_system_audio_stop);
  ASSERT_NE(capture, nullptr) << error;
  receiver.cells().origin.store(host_time_ns(), std::memory_order_release);
  receiver.cells().active.store(true, std::memory_order_release);

  ASSERT_EQ(run_program({"pactl", "unload-module", "module-null-sink"}), 0);
  // Without a sink every reopen fails; the notice tells the user in words and a retry is asked for.
  ASSERT_TRUE(eventually([&] { return recorder.taken().size() >= 2; }));
  ASSERT_TRUE(recorder.taken()[1].message.has_value());
  EXPECT_EQ(*receiver.notice().borrow(),
            audio_failure_words(*recorder.taken()[1].message, AudioFailureMoment::kRetrying));
  EXPECT_TRUE((*receiver.notice().borrow()).value_or("").ends_with(" Listen keeps trying for a few seconds."));
  ASSERT_EQ(run_program({"pactl", "load-module", "module-null-sink", "sink_name=kestro_one", "rate=48000",
                         "channels=2"}),
            0);
  // The native layer opens a new generation for every attempt, failed ones included (the sink's
  // return may also start one more interruption, when the default output comes back after a
  // retry got there first). Audio comes back on the generation of the last open.
  const auto opens = [](const std::vector<Call>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const Call& call) { return call.message || !call.interrupted; });
  };
  ASSERT_TRUE(play_until([&] {
    const auto calls = recorder.taken();
    return !calls.back().interrupted && reader.heard_after(1) == static_cast<std::uint64_t>(1 + opens(calls));
  }));

  const auto calls = recorder.taken();
  EXPECT_EQ(calls.front().message, std::nullopt);
  EXPECT_TRUE(calls.front().interrupted);
  // Each interruption asks for retries on the schedule and ends with the device working again.
  const std::vector<double> delays = {0.25, 0.5, 1.0, 2.0};
  std::size_t attempt = 0;
  for (const auto& call : calls) {
    if (!call.interrupted || !call.message) {
      EXPECT_EQ(call.message, std::nullopt);
      EXPECT_EQ(call.answer, 0.0);
      attempt = 0;
      continue;
    }
    EXPECT_EQ(call.answer, delays[std::min(attempt++, delays.size() - 1)]) << *call.message;
  }
  EXPECT_GE(opens(calls), 2);
  EXPECT_EQ(*receiver.notice().borrow(), std::nullopt);
  EXPECT_TRUE(receiver.cells().active.load());
}

// A capture that cannot start says in words what is wrong and what to do; the audio server's own
// report, with its error number, goes to the diagnostics only.
TEST_F(PulseCapture, AStreamThatCannotStartSaysWhyInWords) {
  auto reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string shown;
    std::string native;
  };
  const std::vector<Case> cases = {
      {"a server without an output device",
       [] { ASSERT_EQ(run_program({"pactl", "unload-module", "module-null-sink"}), 0); },
       "The sound server has no default output device, so there is no system audio to hear. Choose an output "
       "device in the sound settings, then try again.",
       "The audio server has no default output"},
      {"no server", [this] { pulse_.kill(); },
       "No PulseAudio server answers, so Listen cannot hear the system audio. Start PulseAudio (or PipeWire with "
       "its PulseAudio service), then try again.",
       "Creating the system audio tap failed (6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto started = SystemAudioStream::start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.shown);
    const auto breadcrumbs = reports->breadcrumbs();
    ASSERT_FALSE(breadcrumbs.empty());
    EXPECT_EQ(breadcrumbs.back().category, "voice.audio_native");
    EXPECT_EQ(breadcrumbs.back().data, (json::Value{{"native", c.native}}));
  }
}

}  // namespace
}  // namespace kestro::voice
