// The decode queue: which segments merge into the job before them (and with how much silence),
// the cap on untranscribed audio, and a pop that honours the stop flag.
#include "src/voice/audio/decode_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace kestro::voice {
namespace {

// A job of `samples` samples, each of value `fill`, spanning start_ms … end_ms.
DecodeJob job(std::uint64_t start_ms, std::uint64_t end_ms, std::size_t samples, float fill = 0.5f,
              std::uint64_t generation = 1, Source source = Source::system) {
  DecodeJob out;
  out.samples.assign(samples, fill);
  out.generation = generation;
  out.start_ms = start_ms;
  out.end_ms = end_ms;
  out.source = source;
  return out;
}

TEST(DecodeQueue, CloseSegmentsOfOneStreamMergeWithSilenceBetweenThem) {
  DecodeQueue queue;
  auto stop = new_stop_flag();
  ASSERT_TRUE(queue.push(job(1'000, 2'000, 100, 0.5f)).ok());
  ASSERT_TRUE(queue.push(job(2'600, 3'000, 50, 0.25f)).ok());  // 600 ms after: 200 ms of silence
  ASSERT_TRUE(queue.push(job(3'050, 3'500, 10, 0.75f)).ok());  // 50 ms after: 50 ms of silence
  ASSERT_EQ(queue.size(), 1u);
  auto merged = queue.pop(stop);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->segments, 3u);
  EXPECT_EQ(merged->start_ms, 1'000u);
  EXPECT_EQ(merged->end_ms, 3'500u);
  EXPECT_EQ(merged->generation, 1u);
  ASSERT_EQ(merged->samples.size(), 100u + 200 * 16 + 50 + 50 * 16 + 10);
  EXPECT_EQ(merged->samples[99], 0.5f);
  EXPECT_EQ(merged->samples[100], 0.0f);
  EXPECT_EQ(merged->samples[100 + 3'199], 0.0f);
  EXPECT_EQ(merged->samples[100 + 3'200], 0.25f);
  EXPECT_EQ(merged->samples.back(), 0.75f);
}

TEST(DecodeQueue, SegmentsStayApartWhenAnyMergeConditionFails) {
  struct Case {
    const char* what;
    DecodeJob next;
  };
  const DecodeJob first = job(1'000, 2'000, 16'000);
  const Case cases[] = {
      {"1,200 ms after the last end", job(3'200, 4'000, 100)},
      {"starting before the last end", job(1'900, 2'500, 100)},
      {"another generation", job(2'100, 2'500, 100, 0.5f, 2)},
      {"another source", job(2'100, 2'500, 100, 0.5f, 1, Source::microphone)},
      {"spanning more than 8,000 ms", job(2'100, 9'001, 100)},
      {"holding more than 336,000 samples", job(2'100, 2'500, 320'001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeQueue queue;
    ASSERT_TRUE(queue.push(first).ok());
    ASSERT_TRUE(queue.push(c.next).ok());
    EXPECT_EQ(queue.size(), 2u);
  }
  // The edges themselves merge: 1,000 ms apart, a span of exactly 8,000 ms, 336,000 samples.
  DecodeQueue queue;
  ASSERT_TRUE(queue.push(first).ok());
  ASSERT_TRUE(queue.push(job(3'000, 9'000, 320'000)).ok());
  EXPECT_EQ(queue.size(), 1u);

  // Once the decoder has taken the first job, the next one is queued on its own.
  auto stop = new_stop_flag();
  DecodeQueue taken;
  ASSERT_TRUE(taken.push(job(1'000, 2'000, 100)).ok());
  ASSERT_TRUE(taken.pop(stop));
  ASSERT_TRUE(taken.push(job(2'600, 3'000, 100)).ok());
  EXPECT_EQ(taken.pop(stop)->segments, 1u);
}

TEST(DecodeQueue, RefusesAJobThatWouldTakeTheQueuePastItsCap) {
  for (const auto& [queued, accepted] : {std::pair{1'899'000u, true}, std::pair{1'900'000u, false}}) {
    SCOPED_TRACE(queued);
    DecodeQueue queue;
    ASSERT_TRUE(queue.push(job(0, 100, queued)).ok());
    auto pushed = queue.push(job(10'000, 10'300, 5'000));  // too far to merge
    EXPECT_EQ(pushed.ok(), accepted);
    if (!accepted) {
      EXPECT_EQ(pushed.error(), kTranscriptionOverrun);
    }
    EXPECT_EQ(queue.queued_samples(), accepted ? queued + 5'000 : queued);
  }
}

TEST(DecodeQueue, PopGivesNothingOnceStopIsSetAndWakesForAPushOrTheFlag) {
  DecodeQueue queue;
  auto stop = new_stop_flag();
  ASSERT_TRUE(queue.push(job(0, 100, 10)).ok());
  stop->store(true);
  EXPECT_FALSE(queue.pop(stop));
  EXPECT_EQ(queue.size(), 1u);  // left where it was

  // A pop waiting on an empty queue returns for a push, and for the stop, which closes the queue
  // and so wakes the pop at once.
  auto empty = std::make_shared<DecodeQueue>();
  auto running = new_stop_flag();
  close_when_stopped(empty, running);
  std::optional<DecodeJob> got;
  std::thread decoder([&] { got = empty->pop(running); });
  ASSERT_TRUE(empty->push(job(0, 100, 10)).ok());
  decoder.join();
  EXPECT_TRUE(got);
  std::thread stopped([&] { got = empty->pop(running); });
  running->store(true);
  stopped.join();
  EXPECT_FALSE(got);

  // A queue closed without a stop wakes its pop too, and a stop raised before the link closes at once.
  auto closing = std::make_shared<DecodeQueue>();
  std::thread waiting([&] { got = closing->pop(new_stop_flag()); });
  closing->close();
  waiting.join();
  EXPECT_FALSE(got);
  auto late = std::make_shared<DecodeQueue>();
  ASSERT_TRUE(late->push(job(0, 100, 10)).ok());
  auto raised = new_stop_flag();
  raised->store(true);
  close_when_stopped(late, raised);
  EXPECT_FALSE(late->pop(new_stop_flag()));
  EXPECT_EQ(late->size(), 1u);
}

}  // namespace
}  // namespace kestro::voice
