// A live Listen run end to end on this machine: a private PulseAudio server plays a question
// spoken by espeak-ng into its null sink; the real capture, the real voice-activity model and the
// decoder turn it into one request to the fake platform's transcription endpoint, and the reply's
// text comes back to the transcript intake (played here by the test) as a turn.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/codec/base64.h"
#include "src/voice/session/audio_run.h"
#include "src/voice/audio/audio_stream.h"
#include "src/voice/session/dialogue.h"
#include "tests/src/voice/listen_cloud_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/private_pulse.h"

namespace kestro::voice::listen_audio_pulse_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;
using test_support::run_program;

constexpr std::string_view kQuestion = "Where is Paris?";

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Seconds from the first to the last clearly audible sample of a 16-bit mono WAV file with the
// plain 44-byte header.
double audible_seconds(const std::vector<std::uint8_t>& wav) {
  const std::uint32_t rate = u32_at(wav, 24);
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t at = 44, index = 0; at + 1 < wav.size(); at += 2, ++index) {
    const auto sample = static_cast<std::int16_t>(u16_at(wav, at));
    if (std::abs(sample) > 600) {
      if (!first) first = index;
      last = index;
    }
  }
  return first ? static_cast<double>(last - *first) / rate : 0.0;
}

class ListenAudioPulseTest : public cloud_fixture::ListenCloudTest {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "libpulse is not instrumented for ThreadSanitizer";
#endif
    ASSERT_EQ(run_program({"espeak-ng", "-v", "en-us", "-w", question.string(), std::string(kQuestion)}), 0);
    ASSERT_TRUE(pulse.start()) << pulse.log();
    fake.on_platform("POST", cloud_fixture::session_route("transcribe"),
                     [](const test_support::RecordedRequest&, const auto&) {
                       return Reply::json(200, json::write_compact(json::Value{{"text", kQuestion}, {"timing", nullptr}}));
                     });
  }

  // The next event of the intake that is not a device notice.
  Result<TranscriptEvent> next(TranscriptReceiver& intake) {
    while (true) {
      Result<TranscriptEvent> event = async::block_on(runtime, intake.recv(), 60s);
      if (!event.ok() || !std::holds_alternative<TranscriptEvent::Notice>(event->kind)) return event;
    }
  }

  test_support::TempFolder audio_folder;
  fs::path question = audio_folder.path() / "question.wav";
  test_support::PrivatePulse pulse{audio_folder.path()};
};

TEST_F(ListenAudioPulseTest, ASpokenQuestionBecomesOneTranscribedTurn) {
  open_installed();
  auto started = SystemAudioStream::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto stream = std::make_shared<SystemAudioStream>(std::move(started).value());
  AudioReceiver receiver = std::move(*stream->receiver);
  stream->receiver.reset();

  auto [events, intake] = transcript_channel();
  auto [finish_tx, finish_rx] = async::watch(false);
  LiveRun live{std::string(cloud_fixture::kSessionText),
               std::move(receiver),
               stream->sample_rate,
               std::nullopt,
               fs::path(test_support::vad_model()),
               std::move(events),
               std::make_shared<SpeechActivity>(),
               stop.first.subscribe(),
               finish_tx,
               "project-1",
               std::make_shared<async::Mutex<Dialogue>>(),
               owner,
               nullptr};
  // The capture stamps chunks with the real host clock: so must the origin.
  EngineSeams seams;
  seams.clock = &time::system_clock();
  auto running = async::spawn_joinable(runtime, run_transcription(context(), std::move(live), seams));

  auto admission = next(intake);
  ASSERT_TRUE(admission.ok()) << admission.error();
  ASSERT_TRUE(std::holds_alternative<TranscriptEvent::Admit>(admission->kind));
  ASSERT_TRUE(std::get<TranscriptEvent::Admit>(admission->kind).reply.send(Result<void>{}).ok());
  auto listening = next(intake);
  ASSERT_TRUE(listening.ok() && std::holds_alternative<TranscriptEvent::Listening>(listening->kind));

  std::optional<test_support::SinkPlayer> player;
  player.emplace(question);
  auto turn_event = next(intake);
  player.reset();
  ASSERT_TRUE(turn_event.ok()) << turn_event.error();
  auto* turn = std::get_if<TranscriptEvent::Turn>(&turn_event->kind);
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->text, kQuestion);
  EXPECT_EQ(turn->source, Source::system);
  EXPECT_LT(turn->start_ms, turn->end_ms);

  const auto sent = bodies(cloud_fixture::session_route("transcribe"));
  ASSERT_EQ(sent.size(), 1u);
  const json::Value body = json::parse(sent[0]).value();
  EXPECT_EQ(body.size(), 1u);  // "audio" alone: no language, no detection
  auto decoded = codec::base64_decode(body["audio"].get<std::string>());
  ASSERT_TRUE(decoded.ok());
  const std::vector<std::uint8_t> wav(decoded->begin(), decoded->end());
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
  EXPECT_EQ(u16_at(wav, 20), 1u);       // PCM
  EXPECT_EQ(u16_at(wav, 22), 1u);       // mono
  EXPECT_EQ(u32_at(wav, 24), 16'000u);  // Hz
  EXPECT_EQ(u16_at(wav, 34), 16u);      // bits
  EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
  // The speech with 240 ms of audio on either side; the detector's edges are not sample exact.
  const double seconds = static_cast<double>(wav.size() - 44) / 32'000.0;
  const double spoken = audible_seconds(read_bytes(question));
  EXPECT_NEAR(seconds, spoken + 0.48, 0.4) << "spoken " << spoken;

  stop.first.send_replace(true);
  EXPECT_TRUE(joined(running).ok());
  std::move(*stream).stop();
}

}  // namespace
}  // namespace kestro::voice::listen_audio_pulse_test
