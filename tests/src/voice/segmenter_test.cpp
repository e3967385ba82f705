// The segmenter's bookkeeping without a detector: padded jobs cut from the ring with their
// unpadded times, the ring bound with and without open speech, the batch steps for a backlog, and
// the load windows with their breadcrumbs and the run's peaks.
#include "src/voice/audio/segmenter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "src/telemetry/recording_client.h"

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;

// `count` samples whose values are their own indices since the reset, from `first` on.
std::vector<float> indexed(std::uint64_t first, std::size_t count) {
  std::vector<float> out(count);
  std::iota(out.begin(), out.end(), static_cast<float>(first));
  return out;
}

TEST(Segmenter, AnUtteranceBecomesOneJobWithItsPaddingAndUnpaddedTimes) {
  Segmenter segmenter;
  segmenter.append(indexed(0, 80'000));  // 5 s
  const SpeechEvent started[] = {SpeechEvent::started(16'000)};
  EXPECT_TRUE(segmenter.jobs_for(started).empty());
  EXPECT_TRUE(segmenter.in_speech());

  const SpeechEvent ended[] = {SpeechEvent::ended(16'000, 64'000)};  // 1 s … 4 s
  auto jobs = segmenter.jobs_for(ended);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(segmenter.in_speech());
  EXPECT_EQ(jobs[0].start_ms, 1'000u);
  EXPECT_EQ(jobs[0].end_ms, 4'000u);
  EXPECT_EQ(jobs[0].segments, 1u);
  EXPECT_EQ(jobs[0].generation, 0u);
  ASSERT_EQ(jobs[0].samples.size(), 48'000u + 2 * 3'840u);
  EXPECT_EQ(jobs[0].samples.front(), 16'000.0f - 3'840.0f);
  EXPECT_EQ(jobs[0].samples.back(), 64'000.0f + 3'839.0f);
  // The audio after the end stays: it is the next segment's leading padding.
  EXPECT_EQ(segmenter.base(), 64'000u);
  EXPECT_EQ(segmenter.ring_size(), 16'000u);

  // A segment the ring no longer holds at all yields no job and drops nothing.
  const SpeechEvent stale[] = {SpeechEvent::ended(10'000, 20'000)};
  EXPECT_TRUE(segmenter.jobs_for(stale).empty());
  EXPECT_EQ(segmenter.base(), 64'000u);

  // Padding is cut to what the ring holds: the next segment starts right after the last one
  // ended and ends at the newest sample.
  const SpeechEvent next[] = {SpeechEvent::started(65'000), SpeechEvent::ended(65'000, 79'872)};
  jobs = segmenter.jobs_for(next);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].samples.front(), 64'000.0f);
  EXPECT_EQ(jobs[0].samples.back(), 79'999.0f);
  EXPECT_EQ(jobs[0].start_ms, 4'062u);  // 65,000 / 16, rounded down

}

TEST(Segmenter, TheRingKeeps45SecondsOutsideSpeechAndThePaddingBeforeOpenSpeech) {
  Segmenter segmenter;
  const std::vector<float> frame(160, 0.0f);
  for (int i = 0; i < 60'000; ++i) {  // ten minutes of silence
    segmenter.append(frame);
    segmenter.trim();
  }
  EXPECT_EQ(segmenter.ring_size(), kRingLimit);
  EXPECT_EQ(segmenter.base() + segmenter.ring_size(), segmenter.total());

  // Speech that started 40 s ago and goes on for a minute keeps its start and padding.
  Segmenter speaking;
  for (int i = 0; i < 250; ++i) speaking.append(frame);  // 40,000 samples
  const SpeechEvent started[] = {SpeechEvent::started(20'000)};
  (void)speaking.jobs_for(started);
  for (int i = 0; i < 6'000; ++i) {
    speaking.append(frame);
    speaking.trim();
  }
  EXPECT_EQ(speaking.base(), 20'000u - 3'840u);
  EXPECT_GT(speaking.ring_size(), kRingLimit);
}

TEST(Segmenter, BatchStepsFollowTheCaptureBacklog) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {200, 1}, {255, 1}, {256, 1}, {511, 1}, {512, 2}, {1'000, 3}, {2'048, 8}, {5'000, 8}};
  for (const auto& [backlog, steps] : cases) EXPECT_EQ(batch_steps_for(backlog), steps) << backlog;
}

TEST(SegmenterLoad, OnlyANewHighBacklogOfASecondOrMoreLeavesABreadcrumb) {
  auto reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  SegmenterPeaks peaks;
  SegmenterLoad load(0s, &peaks);
  std::chrono::nanoseconds now = 0s;
  const auto window = [&](std::uint64_t backlog, std::chrono::nanoseconds busy, std::uint64_t steps) {
    load.account(busy / 2, backlog, steps);
    load.account(busy / 2, 0, 1);
    now += 5s;
    EXPECT_TRUE(load.window_done(now));
    load.close_window(now);
  };
  window(999, 1'850ms, 3);
  window(1'500, 1s, 5);
  window(1'200, 3s, 4);
  window(2'000, 500ms, 7);

  std::vector<std::string> crumbs;
  for (const auto& crumb : reports->breadcrumbs()) {
    if (crumb.category == kSegmenterBreadcrumb) crumbs.push_back(crumb.data.dump());
  }
  EXPECT_EQ(crumbs, (std::vector<std::string>{
                        R"({"busyPercent":20.0,"slowestChunkMs":500,"maxBacklogMs":1500,"maxBatchSteps":5})",
                        R"({"busyPercent":10.0,"slowestChunkMs":250,"maxBacklogMs":2000,"maxBatchSteps":7})"}));
  EXPECT_EQ(peaks.to_json().dump(), R"({"maxBacklogMs":2000,"busyPercent":60,"maxBatchSteps":7})");

  // A window closes after 5 whole seconds; the next segmenter starts from zero.
  SegmenterLoad fresh(0s);
  EXPECT_FALSE(fresh.window_done(4'999ms));
  EXPECT_TRUE(fresh.window_done(5s));
  peaks.reset();
  EXPECT_EQ(peaks.to_json().dump(), R"({"maxBacklogMs":0,"busyPercent":0,"maxBatchSteps":0})");
}

}  // namespace
}  // namespace kestro::voice
