// System audio against a real PulseAudio server that each test starts for itself: a private
// runtime folder and socket, null sinks instead of sound cards, and the speech fixture played with
// paplay. The fixture was made with
//   espeak-ng -v en-us -s 160 -w tests/native/fixtures/speech.wav "Tell me about your last project."
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/kestro_native.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/private_pulse.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace test_support = kestro::test_support;
using namespace std::chrono_literals;
using test_support::eventually;

// Per-callback loudness that only played speech reaches (silence is exactly 0).
constexpr double kSpeechRms = 0.01;

const fs::path kSpeech = fs::path(test_support::source_dir()) / "tests/native/fixtures/speech.wav";

using test_support::PrivatePulse;
using test_support::run_program;

struct StateCall {
  std::optional<std::string> message;
  bool interrupted;
  bool long_window;
  bool operator==(const StateCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const StateCall& call) {
  return out << "(" << (call.message ? "\"" + *call.message + "\"" : std::string("NULL")) << ", "
             << call.interrupted << ", " << call.long_window << ")";
}

const StateCall kInterrupted{std::nullopt, true, false};
const StateCall kRecovered{std::nullopt, false, false};

// What reached the two callbacks.
struct Listener {
  struct Generation {
    std::set<uint32_t> channels;
    std::set<uint32_t> buffer_counts;
    std::set<double> rates;
    double loudest = 0;  // the highest RMS of one callback
    uint64_t frames = 0;
    uint64_t last_host_ns = 0;
    bool host_time_backwards = false;
  };

  std::mutex mutex;
  std::vector<StateCall> calls;
  std::map<uint64_t, Generation> generations;
  std::atomic<bool> stopped{false};
  std::atomic<int> calls_after_stop{0};

  static void on_audio(float** buffers, uint32_t* channels, uint32_t buffer_count, uint32_t frames,
                       uint64_t host_ns, int32_t source, uint64_t generation, void* context, double rate) {
    auto* self = static_cast<Listener*>(context);
    if (self->stopped) ++self->calls_after_stop;
    double sum = 0;
    for (uint32_t i = 0; i < frames * channels[0]; ++i) sum += double(buffers[0][i]) * buffers[0][i];
    std::lock_guard lock(self->mutex);
    auto& g = self->generations[generation];
    g.channels.insert(channels[0]);
    g.buffer_counts.insert(buffer_count);
    g.rates.insert(source == 0 ? rate : -1);
    g.loudest = std::max(g.loudest, std::sqrt(sum / (frames * channels[0])));
    g.frames += frames;
    if (host_ns < g.last_host_ns) g.host_time_backwards = true;
    g.last_host_ns = host_ns;
  }

  static double on_state(const char* message, bool interrupted, bool long_window, void* context) {
    auto* self = static_cast<Listener*>(context);
    if (self->stopped) ++self->calls_after_stop;
    std::lock_guard lock(self->mutex);
    self->calls.push_back({message ? std::optional<std::string>(message) : std::nullopt, interrupted, long_window});
    return 0.05;  // retry soon: the tests bring the server back
  }

  std::vector<StateCall> state_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The newest generation that carried speech, with the rate it was delivered at.
  std::optional<std::pair<uint64_t, double>> spoken_generation_after(uint64_t after) {
    std::lock_guard lock(mutex);
    for (auto it = generations.rbegin(); it != generations.rend(); ++it) {
      if (it->first > after && it->second.loudest > kSpeechRms && it->second.rates.size() == 1) {
        return std::make_pair(it->first, *it->second.rates.begin());
      }
    }
    return std::nullopt;
  }
};

class PulseSystemAudio : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    // libpulse is not instrumented and synchronises its threads with atomics of its own, which
    // ThreadSanitizer cannot see; the recovery logic is checked under it with the fake backend.
    GTEST_SKIP() << "libpulse is not instrumented for ThreadSanitizer";
#endif
    ASSERT_TRUE(fs::exists(kSpeech));
    ASSERT_TRUE(pulse.start()) << pulse.log();
  }
  void TearDown() override {
    if (handle != nullptr) kestro_system_audio_stop(handle);
  }

  void start_capture() {
    double rate = 0;
    char* error = nullptr;
    handle = kestro_system_audio_start(&Listener::on_audio, &Listener::on_state, &listener, &rate, &error);
    ASSERT_NE(handle, nullptr) << error;
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(rate, 48000);
  }
  void play(const std::string& sink) { ASSERT_EQ(run_program({"paplay", "--device=" + sink, kSpeech.string()}), 0); }
  // Plays speech into `sink` until a generation after `after` carries it; returns that one.
  std::pair<uint64_t, double> hear_speech(const std::string& sink, uint64_t after) {
    std::optional<std::pair<uint64_t, double>> heard;
    EXPECT_TRUE(eventually([&] {
      play(sink);
      return (heard = listener.spoken_generation_after(after)).has_value();
    })) << "no speech after generation " << after;
    return heard.value_or(std::make_pair(uint64_t{0}, 0.0));
  }
  void stop_capture() {
    kestro_system_audio_stop(handle);
    handle = nullptr;
    listener.stopped = true;
  }

  test_support::TempFolder folder;
  PrivatePulse pulse{folder.path()};
  Listener listener;
  void* handle = nullptr;
};

TEST_F(PulseSystemAudio, SpeechArrivesAsFloatStereoAtTheSinkRateAndStopsWithStop) {
  const uint64_t before = kestro_audio_host_time_ns();
  start_capture();
  const auto [generation, rate] = hear_speech("kestro_one", 0);
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(rate, 48000);
  stop_capture();
  const uint64_t after = kestro_audio_host_time_ns();
  {
    std::lock_guard lock(listener.mutex);
    ASSERT_EQ(listener.generations.size(), 1u);
    const auto& g = listener.generations.at(1);
    EXPECT_EQ(g.channels, std::set<uint32_t>{2});
    EXPECT_EQ(g.buffer_counts, std::set<uint32_t>{1});
    EXPECT_FALSE(g.host_time_backwards);
    EXPECT_LE(g.last_host_ns, after);
    EXPECT_GT(g.last_host_ns, before - 1'000'000'000);  // the latency is far below a second
    // At least the fixture's 1.7 s of speech came through.
    EXPECT_GT(g.frames, 48000u);
  }
  EXPECT_TRUE(listener.state_calls().empty());

  // Sound keeps playing, but nothing reaches the callbacks any more.
  play("kestro_one");
  EXPECT_EQ(listener.calls_after_stop, 0);
}

TEST_F(PulseSystemAudio, ANewDefaultSinkAndAnUnloadedSinkReopenWithANewGeneration) {
  std::string index;
  ASSERT_EQ(run_program({"pactl", "load-module", "module-null-sink", "sink_name=kestro_two", "rate=44100", "channels=2"}, &index), 0);
  ASSERT_EQ(run_program({"pactl", "set-default-sink", "kestro_one"}), 0);
  start_capture();
  EXPECT_EQ(hear_speech("kestro_one", 0).first, 1u);

  ASSERT_EQ(run_program({"pactl", "set-default-sink", "kestro_two"}), 0);
  ASSERT_TRUE(eventually([&] {
    const auto calls = listener.state_calls();
    return !calls.empty() && calls.back() == kRecovered;
  }));
  EXPECT_EQ(listener.state_calls().front(), kInterrupted);
  const auto [on_two, rate_two] = hear_speech("kestro_two", 1);
  EXPECT_EQ(rate_two, 44100);

  // Unloading the sink in use falls back to the first one.
  const size_t seen = listener.state_calls().size();
  ASSERT_EQ(run_program({"pactl", "unload-module", index.substr(0, index.find('\n'))}), 0);
  ASSERT_TRUE(eventually([&] {
    const auto calls = listener.state_calls();
    return calls.size() > seen && calls.back() == kRecovered;
  }));
  EXPECT_EQ(listener.state_calls().at(seen), kInterrupted);
  const auto [on_one, rate_one] = hear_speech("kestro_one", on_two);
  EXPECT_EQ(rate_one, 48000);
}

TEST_F(PulseSystemAudio, ALostServerGivesFailuresAndAudioReturnsWithTheServer) {
  start_capture();
  EXPECT_EQ(hear_speech("kestro_one", 0).first, 1u);

  pulse.kill();
  ASSERT_TRUE(eventually([&] { return listener.state_calls().size() >= 2; }));
  const auto calls = listener.state_calls();
  EXPECT_EQ(calls[0], kInterrupted);
  // The first attempt may still reach the dying server's socket, which then ends the connection
  // (11) instead of refusing it (6); either way the tap could not be created.
  EXPECT_TRUE(calls[1] == (StateCall{"Creating the system audio tap failed (6)", true, false}) ||
              calls[1] == (StateCall{"Creating the system audio tap failed (11)", true, false}))
      << calls[1];

  char* error = nullptr;
  EXPECT_FALSE(kestro_request_system_audio_permission(&error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "Creating the system audio tap failed (6)");
  kestro_system_audio_free_error(error);

  ASSERT_TRUE(pulse.start()) << pulse.log();
  ASSERT_TRUE(eventually([&] { return listener.state_calls().back() == kRecovered; }));
  hear_speech("kestro_one", 1);

  error = reinterpret_cast<char*>(0x1);
  EXPECT_TRUE(kestro_request_system_audio_permission(&error));
  EXPECT_EQ(error, nullptr);
}

}  // namespace
