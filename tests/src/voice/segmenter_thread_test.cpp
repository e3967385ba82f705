// The segmenter thread end to end over 16 kHz capture chunks, with a scripted voice-activity model
// that hears speech wherever the audio is loud: one padded job per utterance on the capture clock,
// a capture restart in the middle of speech, a stop during speech, the overrun and a detector that
// cannot be opened.
#include "base/async/runtime.h"
#include "src/voice/audio/segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/src/voice/loudness_model.h"
#include "tests/support/eventually.h"

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

using speech_testing::LoudnessModel;

constexpr std::uint32_t kRate = 16'000;
constexpr std::size_t kChunkSamples = 1'600;  // 100 ms

// 100 ms chunks of 16 kHz audio at `level`, from `captured_at` on.
struct Capture {
  std::vector<AudioChunk> chunks;
  std::uint64_t at_ns;
  std::uint64_t generation = 1;

  // Whole chunks of these samples (a last partial chunk is left out).
  void add_samples(const std::vector<float>& samples) {
    for (std::size_t c = 0; c + kChunkSamples <= samples.size(); c += kChunkSamples) {
      AudioChunk chunk;
      chunk.samples.resize(kChunkSamples * 2);
      for (std::size_t i = 0; i < kChunkSamples; ++i) {
        const auto value = static_cast<std::int16_t>(samples[c + i] * 32'768.0f);
        std::memcpy(&chunk.samples[2 * i], &value, 2);
      }
      chunk.captured_at = at_ns;
      chunk.generation = generation;
      chunk.sample_rate = kRate;
      chunks.push_back(std::move(chunk));
      at_ns += 100'000'000;
    }
  }
  void add(double seconds, float level) {
    add_samples(std::vector<float>(static_cast<std::size_t>(std::lround(seconds * kRate)), level));
  }
};

class SegmenterThreadTest : public ::testing::Test {
 protected:
  ~SegmenterThreadTest() override {
    stop->store(true);
    engine.close();
    if (thread.joinable()) thread.join();
  }

  void start(std::function<Result<StreamingVad>()> open = [] {
    return StreamingVad::create(std::make_unique<LoudnessModel>());
  }) {
    auto [tx, rx] = async::channel<AudioChunk>(kCaptureChannelCapacity);
    capture = std::move(tx);
    SegmenterRun run{
        .model_path = {},
        .chunks = std::move(rx),
        .queue = queue,
        .events = std::move(events),
        .activity = activity,
        .stop = stop,
        .open_detector = std::move(open),
        .clock = &clock,
        .peaks = {},
        .workers = workers,
    };
    thread = std::thread([run = std::move(run)]() mutable { run_segmenter(std::move(run)); });
  }

  void send(const Capture& audio) {
    for (const auto& chunk : audio.chunks) ASSERT_TRUE(capture->try_send(chunk).ok());
  }

  // Closes the capture channel and waits for the thread; the events it sent after Ready.
  std::vector<EngineEvent> finish() {
    capture.reset();
    thread.join();
    std::vector<EngineEvent> out;
    while (true) {
      auto event = engine.try_recv();
      if (!event) return out;
      out.push_back(std::move(*event));
    }
  }

  std::vector<DecodeJob> jobs() {
    std::vector<DecodeJob> out;
    auto running = new_stop_flag();
    while (queue->size() > 0) out.push_back(*queue->pop(running));
    return out;
  }

  time::ManualClock clock;
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  std::shared_ptr<SpeechWorkers> workers = std::make_shared<SpeechWorkers>();
  std::shared_ptr<DecodeQueue> queue = std::make_shared<DecodeQueue>();
  std::shared_ptr<SpeechActivity> activity = std::make_shared<SpeechActivity>();
  StopFlag stop = new_stop_flag();
  EngineSender events = engine_channel().first;
  EngineReceiver engine = [this] {
    auto [tx, rx] = engine_channel();
    events = std::move(tx);
    return std::move(rx);
  }();
  std::optional<async::Sender<AudioChunk>> capture;
  std::thread thread;
};

TEST_F(SegmenterThreadTest, AnUtteranceBecomesOnePaddedJobOnTheCaptureClock) {
  // Captured from 2 s after the origin: speech from sample 16,384 to 65,536 (3.072 s, 96 windows)
  // in 6 s of audio, in 100 ms chunks that do not line up with it.
  std::vector<float> level(16'000 * 6, 0.0f);
  for (std::size_t i = 16'384; i < 65'536; ++i) level[i] = 0.5f;
  Capture audio{.chunks = {}, .at_ns = 2'000'000'000};
  audio.add_samples(level);
  start();
  send(audio);
  auto events = finish();
  ASSERT_TRUE(events.size() >= 1 && std::holds_alternative<EngineEvent::Ready>(events[0].kind));
  EXPECT_EQ(events.size(), 1u);  // no failure

  auto queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].start_ms, 2'000u + 1'024u);
  EXPECT_EQ(queued[0].end_ms, 2'000u + 4'096u);
  EXPECT_EQ(queued[0].generation, 1u);
  ASSERT_EQ(queued[0].samples.size(), 3'840u + 49'152u + 3'840u);
  EXPECT_EQ(queued[0].samples[3'839], 0.0f);
  EXPECT_EQ(queued[0].samples[3'840], 0.5f);
  EXPECT_EQ(queued[0].samples[3'840 + 49'151], 0.5f);
  EXPECT_EQ(queued[0].samples[3'840 + 49'152], 0.0f);
  EXPECT_EQ(activity->queued_through.load(), 6'096u);
  EXPECT_FALSE(activity->speaking.load());
}

TEST_F(SegmenterThreadTest, ACaptureRestartEndsTheSegmentWhereItStandsAndTheNextCannotMergeWithIt) {
  Capture first{.chunks = {}, .at_ns = 0};
  first.add(1.0, 0.0f);
  first.add(2.0, 0.5f);
  Capture second{.chunks = {}, .at_ns = first.at_ns + 50'000'000, .generation = 7};
  second.add(2.0, 0.5f);
  second.add(1.0, 0.0f);
  start();
  send(first);
  send(second);
  auto events = finish();
  EXPECT_EQ(events.size(), 1u);

  auto queued = jobs();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].generation, 1u);
  EXPECT_EQ(queued[1].generation, 2u);
  EXPECT_LE(queued[0].end_ms, 3'000u);  // the speech heard before the restart
  EXPECT_GE(queued[0].end_ms, 2'500u);
  EXPECT_GE(queued[1].start_ms, 3'050u);
  EXPECT_LE(queued[1].end_ms, 5'100u);
}

TEST_F(SegmenterThreadTest, AStopDuringSpeechQueuesNothingForIt) {
  Capture audio{.chunks = {}, .at_ns = 0};
  audio.add(0.5, 0.0f);
  audio.add(2.0, 0.5f);
  start();
  send(audio);
  ASSERT_TRUE(eventually([&] { return activity->speaking.load(); }));
  stop->store(true);
  // The chunk waker's empty chunk; a channel still full of the speech wakes the thread as well.
  (void)capture->try_send(AudioChunk{});
  thread.join();
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_FALSE(activity->speaking.load());
}

TEST_F(SegmenterThreadTest, AFullQueueOrADetectorThatCannotOpenEndsTheRun) {
  DecodeJob backlog;
  backlog.samples.assign(1'900'000, 0.0f);
  ASSERT_TRUE(queue->push(std::move(backlog)).ok());
  Capture audio{.chunks = {}, .at_ns = 0};
  audio.add(1.0, 0.0f);
  audio.add(1.0, 0.5f);
  audio.add(1.0, 0.0f);
  start();
  send(audio);
  auto events = finish();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<EngineEvent::Failed>(events[1].kind));
  EXPECT_EQ(std::get<EngineEvent::Failed>(events[1].kind).message, "TRANSCRIPTION_OVERRUN");
}

TEST_F(SegmenterThreadTest, ADetectorThatCannotOpenFailsTheRunBeforeReady) {
  start([]() -> Result<StreamingVad> { return Err(std::string("Could not load the voice activity model: no file")); });
  auto events = finish();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<EngineEvent::Failed>(events[0].kind));
  EXPECT_EQ(std::get<EngineEvent::Failed>(events[0].kind).message, "Could not load the voice activity model: no file");
  EXPECT_EQ(workers->live(), 0u);
}

}  // namespace
}  // namespace kestro::voice
