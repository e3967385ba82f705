#include "src/telemetry/startup_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/telemetry/heartbeats.h"
#include "src/telemetry/recording_client.h"

namespace kestro::telemetry {
namespace {

using namespace std::chrono_literals;

class StartupSteps : public ::testing::Test {
 protected:
  time::ManualClock clock_;
  StartupProgress progress_{clock_};
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  ClientGuard installed_{client_};
};

TEST_F(StartupSteps, BeforeAnyStepTheTimingsHaveOnlyTheElapsedTimeAndTheLastStepIsUnknown) {
  progress_.mark_process_start();
  clock_.advance(42ms);
  const StartupTimings timings = progress_.timings();
  EXPECT_EQ(json::write_compact(json::to_value(timings)),
            R"({"elapsedMs":42,"setupMs":null,"readyMs":null,"pageLoadedMs":null,"presentedMs":null})");
  EXPECT_EQ(progress_.last_step(), "unknown");
}

TEST_F(StartupSteps, EachMilestoneKeepsItsFirstTimeAndAStepAtZeroMillisecondsCountsAsOne) {
  progress_.mark_process_start();
  progress_.step("setup_watchdog");  // at 0 ms
  clock_.advance(1500us);
  progress_.step("ready");
  clock_.advance(5ms);
  progress_.step("ready");
  progress_.step("setup_watchdog");
  progress_.step("workspace_page_load_finished");
  progress_.step("setup_finished");  // not a milestone

  const StartupTimings timings = progress_.timings();
  EXPECT_EQ(timings.setup_ms, 1u);
  EXPECT_EQ(timings.ready_ms, 1u);
  EXPECT_EQ(timings.page_loaded_ms, 6u);
  EXPECT_EQ(timings.presented_ms, std::nullopt);
  EXPECT_EQ(timings.elapsed_ms, 6u);
}

TEST_F(StartupSteps, EveryStepLeavesAStartupBreadcrumbWithItsMilliseconds) {
  progress_.mark_process_start();
  clock_.advance(1999999ns);
  progress_.step("builder");
  const auto crumbs = client_->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].category, "startup");
  EXPECT_EQ(crumbs[0].data.dump(), R"({"step":"builder","sinceProcessStartMs":1})");
  EXPECT_EQ(progress_.steps_taken(), std::vector<std::string>{"builder"});
}

TEST_F(StartupSteps, OnlyStepsOfTheMainThreadMoveTheLastStep) {
  std::thread([&] { progress_.mark_process_start(); }).join();
  progress_.step("on_a_test_thread");
  EXPECT_EQ(progress_.last_step(), "unknown");

  StartupProgress main_here(clock_);
  main_here.mark_process_start();
  main_here.step("setup_tray");
  std::thread([&] { main_here.step("workspace_show_fallback"); }).join();
  EXPECT_EQ(main_here.last_step(), "setup_tray");
  EXPECT_EQ(main_here.steps_taken(), (std::vector<std::string>{"setup_tray", "workspace_show_fallback"}));
}

TEST_F(StartupSteps, TheStartInstantIsFixedByWhoeverReadsItFirst) {
  clock_.advance(10s);
  EXPECT_EQ(progress_.milliseconds_since_start(), 0u);
  clock_.advance(3ms);
  progress_.mark_process_start();  // too late: the reader fixed it
  EXPECT_EQ(progress_.milliseconds_since_start(), 3u);
}

TEST(TimeWithSleep, SplitsTheHostClockAtWholeSecondsAndKeepsCountingDuringSleep) {
  time::ManualClock clock;
  const SleepCountingTime before = time_with_sleep(clock);
  clock.sleep_system(90s);
  clock.advance(250ms);
  const SleepCountingTime after = time_with_sleep(clock);
  const auto total = [](SleepCountingTime t) { return t.seconds * 1'000'000'000ull + t.nanoseconds; };
  EXPECT_EQ(total(after) - total(before), 90'250'000'000ull);
  EXPECT_LT(after.nanoseconds, 1'000'000'000u);
}

class HeartbeatBook : public ::testing::Test {
 protected:
  time::ManualClock clock_;
  Heartbeats book_{clock_};
  int wakes_ = 0;
};

TEST_F(HeartbeatBook, WakesTheWatchdogOnlyWhenAPageBecomesVisible) {
  book_.set_watchdog([this] { ++wakes_; });
  struct Beat {
    const char* label;
    bool visible;
    int wakes_after;
  };
  const Beat beats[] = {
      {"main", true, 1},      // first record, visible
      {"main", true, 1},      // still visible
      {"settings", false, 1}, // invisible never wakes
      {"settings", true, 2},  // became visible
      {"main", false, 2},
      {"main", true, 3},
  };
  for (const Beat& beat : beats) {
    clock_.advance(1s);
    book_.beat(beat.label, beat.visible);
    EXPECT_EQ(wakes_, beat.wakes_after) << beat.label << " " << beat.visible;
  }
  book_.with_records([&](auto& records) {
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records["main"].last, clock_.monotonic());
    EXPECT_TRUE(records["main"].visible);
    EXPECT_FALSE(records["settings"].reported);
  });
}

TEST_F(HeartbeatBook, WithoutAWatchdogNothingIsWokenAndOnlyTheFirstBeatMarksAStep) {
  auto client = std::make_shared<RecordingClient>();
  ClientGuard installed(client);
  book_.beat("main", true);
  book_.beat("main", true);
  book_.set_watchdog([this] { ++wakes_; });
  book_.set_watchdog([] { FAIL() << "the first watchdog stays"; });
  book_.beat("about", true);
  EXPECT_EQ(wakes_, 1);
  int first_heartbeats = 0;
  for (const auto& crumb : client->breadcrumbs()) {
    if (crumb.category == "startup" && crumb.data.value("step", "") == "first_heartbeat") ++first_heartbeats;
  }
  EXPECT_EQ(first_heartbeats, 1);
}

}  // namespace
}  // namespace kestro::telemetry
