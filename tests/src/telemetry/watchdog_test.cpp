#include "src/telemetry/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/telemetry/recording_client.h"

namespace kestro::telemetry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// The application around the watchdog: a main loop that the test blocks and frees by time, pages
// that answer probes or not, and parks that move the manual clock instead of waiting.
class FakeHost final : public WatchdogHost {
 public:
  FakeHost(time::ManualClock& clock, Heartbeats& heartbeats) : clock_(clock), heartbeats_(heartbeats) {}

  // The main thread runs nothing before this monotonic time.
  nanoseconds main_busy_until{0};
  std::set<std::string> windows;
  std::set<std::string> answering_pages;
  // Added to the next park (a late wake-up), and a system sleep during the next park.
  nanoseconds next_park_late{0};
  nanoseconds next_park_system_sleep{0};
  Result<json::Value> stack = json::Value{{"name", "main"}};
  std::vector<nanoseconds> parks;
  std::vector<std::string> probed_pages;
  int posted = 0;

  bool post_to_main(std::function<void()> task) override {
    ++posted;
    queue_.push_back(std::move(task));
    run_main_loop();
    return true;
  }
  bool webview_exists(std::string_view label) override { return windows.contains(std::string(label)); }
  bool emit_probe(std::string_view label) override {
    probed_pages.emplace_back(label);
    if (answering_pages.contains(std::string(label))) heartbeats_.beat(label, true);
    return true;
  }
  void park(nanoseconds duration) override {
    parks.push_back(duration);
    clock_.advance(duration + std::exchange(next_park_late, nanoseconds{0}));
    clock_.sleep_system(std::exchange(next_park_system_sleep, nanoseconds{0}));
    run_main_loop();
  }
  void sleep(nanoseconds duration) override {
    clock_.advance(duration);
    run_main_loop();
  }
  bool await_reply(MainThreadReply& reply, nanoseconds limit) override {
    const nanoseconds deadline = clock_.monotonic() + limit;
    if (main_busy_until > deadline) {
      clock_.advance(limit);
      return false;
    }
    if (main_busy_until > clock_.monotonic()) clock_.advance(main_busy_until - clock_.monotonic());
    run_main_loop();
    return reply.arrived();
  }
  Result<json::Value> main_thread_stack() override { return stack; }
  std::uint64_t process_uptime_ms() override { return 1234; }
  std::string last_startup_step() override { return "ready"; }

 private:
  void run_main_loop() {
    if (clock_.monotonic() < main_busy_until) return;
    while (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      task();
    }
  }

  time::ManualClock& clock_;
  Heartbeats& heartbeats_;
  std::deque<std::function<void()>> queue_;
};

class WatchdogLoop : public ::testing::Test {
 protected:
  // Cycles until the manual clock has moved `span` further on its monotonic reading.
  void run_for(nanoseconds span) {
    const nanoseconds until = clock_.monotonic() + span;
    while (clock_.monotonic() < until) ASSERT_TRUE(watchdog_.cycle());
  }
  void show_page(const std::string& label) {
    host_.windows.insert(label);
    heartbeats_.beat(label, true);
  }
  std::vector<Breadcrumb> watchdog_crumbs() const {
    std::vector<Breadcrumb> crumbs;
    for (const Breadcrumb& crumb : client_->breadcrumbs()) {
      if (crumb.category == kWatchdogCategory) crumbs.push_back(crumb);
    }
    return crumbs;
  }

  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  ClientGuard installed_{client_};
  time::ManualClock clock_;
  Heartbeats heartbeats_{clock_};
  FakeHost host_{clock_, heartbeats_};
  Watchdog watchdog_{host_, heartbeats_, clock_};
};

TEST_F(WatchdogLoop, ParksLongWithoutAVisiblePageAndShortWithOne) {
  ASSERT_TRUE(watchdog_.cycle());
  heartbeats_.beat("hidden-page", true);  // visible, but its window is gone
  ASSERT_TRUE(watchdog_.cycle());
  show_page("workspace");
  ASSERT_TRUE(watchdog_.cycle());
  EXPECT_EQ(host_.parks, (std::vector<nanoseconds>{6s, 6s, 2s}));
  EXPECT_TRUE(client_->events().empty());
}

TEST_F(WatchdogLoop, ASystemSleepCountsAsResumedAndLaterEventsSayHowLongAgo) {
  show_page("workspace");
  host_.main_busy_until = 1h;  // the main thread is suspended with the rest
  run_for(4s);
  host_.next_park_system_sleep = 60s;
  ASSERT_TRUE(watchdog_.cycle());
  host_.main_busy_until = 0s;
  EXPECT_TRUE(client_->events().empty());
  EXPECT_TRUE(watchdog_crumbs().empty());

  // The page, silent since before the sleep, counts from the resume on.
  run_for(14s);
  EXPECT_TRUE(client_->events().empty());
  run_for(4s);
  auto events = client_->events_for(kWebviewUnresponsiveOperation);
  ASSERT_EQ(events.size(), 1u);
  const json::Value& since = events[0].data["secondsSinceResume"];
  ASSERT_TRUE(since.is_number()) << since;
  EXPECT_GE(since.get<std::uint64_t>(), 16u);
  EXPECT_LE(since.get<std::uint64_t>(), 20u);
  EXPECT_TRUE(client_->events_for(kMainThreadHangOperation).empty());
}

TEST_F(WatchdogLoop, AMainThreadBlockedTwentySecondsGivesOneHangWithItsStack) {
  StackSample sample;
  sample.frames = {0x30, 0x20, 0x10};  // innermost first
  sample.thread_id = 4242;
  sample.pc = 0x30;
  sample.sp = 0x7ffd0000;
  host_.stack = main_thread_record(sample);
  show_page("workspace");
  // Half a second off the 2-second grid, so that no wake-up falls exactly on a threshold.
  host_.main_busy_until = clock_.monotonic() + 20500ms;
  clock_.advance(500ms);
  run_for(17s);
  const int posted_while_blocked = host_.posted;
  run_for(12s);  // the main thread is free again and runs the outstanding probe

  auto hangs = client_->events_for(kMainThreadHangOperation);
  ASSERT_EQ(hangs.size(), 1u);
  const auto& hang = hangs[0];
  EXPECT_EQ(hang.message, kMainThreadHangMessage);
  EXPECT_EQ(hang.fingerprint, (std::vector<std::string>{"{{ default }}", "native_main_thread_hang"}));
  EXPECT_EQ(keys(hang.data), (std::vector<std::string>{"unresponsiveMs", "watchdogDelayMs", "secondsSinceResume",
                                                       "visibleWindows", "lastHeartbeatMs", "processUptimeMs",
                                                       "lastStartupStep", "mainThreadStack"}));
  EXPECT_GT(hang.data["unresponsiveMs"].get<std::uint64_t>(), 10'000u);
  EXPECT_EQ(hang.data["secondsSinceResume"], nullptr);
  EXPECT_EQ(hang.data["visibleWindows"], json::Value::array({"workspace"}));
  EXPECT_EQ(hang.data["lastStartupStep"], "ready");
  EXPECT_EQ(hang.data["mainThreadStack"], "captured");

  const json::Value& threads = hang.event.threads;
  ASSERT_EQ(threads.size(), 1u);
  const json::Value& thread = threads[0];
  EXPECT_EQ(thread["id"], 4242);
  EXPECT_EQ(thread["name"], "main");
  EXPECT_EQ(thread["crashed"], false);
  EXPECT_EQ(thread["current"], false);
  const json::Value& frames = thread["stacktrace"]["frames"];
  EXPECT_EQ(frames, json::Value::array({json::Value{{"instruction_addr", "0x10"}}, json::Value{{"instruction_addr", "0x20"}},
                                        json::Value{{"instruction_addr", "0x30"}}}));
  EXPECT_EQ(thread["stacktrace"]["registers"], (json::Value{{"pc", "0x30"}, {"sp", "0x7ffd0000"}}));
  EXPECT_FALSE(thread.contains("raw_stacktrace"));

  // While blocked: one probe, one 1-second probe, nothing more until the probe ran.
  EXPECT_EQ(posted_while_blocked, 2);
  // A page cannot answer while the main thread does not run: its silence is not held against it.
  EXPECT_TRUE(client_->events_for(kWebviewUnresponsiveOperation).empty());
  EXPECT_TRUE(watchdog_crumbs().empty());
}

TEST_F(WatchdogLoop, AHangWithoutAStackCarriesTheSamplersFailure) {
  host_.stack = Err(std::string(kThreadBoundsUnavailable));
  host_.main_busy_until = clock_.monotonic() + 30s;
  run_for(13s);
  auto hangs = client_->events_for(kMainThreadHangOperation);
  ASSERT_EQ(hangs.size(), 1u);
  EXPECT_EQ(hangs[0].data["mainThreadStack"], "thread_bounds_unavailable");
  EXPECT_EQ(hangs[0].data["visibleWindows"], json::Value::array());
  EXPECT_EQ(hangs[0].data["lastHeartbeatMs"], nullptr);
  EXPECT_TRUE(hangs[0].event.threads.empty());
}

TEST_F(WatchdogLoop, AMainThreadBusyOverTenSecondsThatThenAnswersIsALateAnswer) {
  // Still busy when the watchdog wakes at 12 s, free within its 1-second probe.
  host_.main_busy_until = clock_.monotonic() + 12500ms;
  run_for(12s);
  EXPECT_TRUE(client_->events().empty());
  auto crumbs = watchdog_crumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(keys(crumbs[0].data), (std::vector<std::string>{"event", "unresponsiveMs"}));
  EXPECT_EQ(crumbs[0].data["event"], "late_probe_answered");
  EXPECT_GT(crumbs[0].data["unresponsiveMs"].get<std::uint64_t>(), 10'000u);
}

TEST_F(WatchdogLoop, AVisiblePageSilentSixteenSecondsIsReportedOnceUntilItBeatsAgain) {
  show_page("workspace");
  show_page("answering");
  host_.answering_pages.insert("answering");
  run_for(17s);
  auto events = client_->events_for(kWebviewUnresponsiveOperation);
  ASSERT_EQ(events.size(), 2u);
  // The page that answers the probe is still reported: it was silent.
  EXPECT_EQ(events[0].data["window"], "answering");
  EXPECT_EQ(events[0].data["answersProbe"], true);
  const auto& silent = events[1];
  EXPECT_EQ(silent.message, kWebviewUnresponsiveMessage);
  EXPECT_EQ(silent.fingerprint, (std::vector<std::string>{"{{ default }}", "webview_unresponsive"}));
  EXPECT_EQ(keys(silent.data), (std::vector<std::string>{"window", "answersProbe", "unresponsiveMs",
                                                         "mainThreadAcknowledgedMs", "watchdogDelayMs",
                                                         "secondsSinceResume"}));
  EXPECT_EQ(silent.data["window"], "workspace");
  EXPECT_EQ(silent.data["answersProbe"], false);
  EXPECT_GT(silent.data["unresponsiveMs"].get<std::uint64_t>(), 15'000u);
  EXPECT_LE(silent.data["mainThreadAcknowledgedMs"].get<std::uint64_t>(), 5'000u);
  EXPECT_EQ(silent.data["secondsSinceResume"], nullptr);
  EXPECT_EQ(host_.probed_pages, (std::vector<std::string>{"answering", "workspace"}));

  // Unreported again only after a new heartbeat and a new silence of over 15 s.
  host_.answering_pages.clear();
  auto reports_of_workspace = [&] {
    int count = 0;
    for (const auto& event : client_->events_for(kWebviewUnresponsiveOperation)) {
      if (event.data["window"] == "workspace") ++count;
    }
    return count;
  };
  run_for(60s);
  EXPECT_EQ(reports_of_workspace(), 1);
  heartbeats_.beat("workspace", true);
  run_for(14s);
  EXPECT_EQ(reports_of_workspace(), 1);
  run_for(4s);
  EXPECT_EQ(reports_of_workspace(), 2);
  EXPECT_TRUE(client_->events_for(kMainThreadHangOperation).empty());
}

TEST_F(WatchdogLoop, AWakeFiveAndAHalfSecondsLateIsStarvationNotAHang) {
  show_page("workspace");
  host_.main_busy_until = clock_.monotonic() + 20s;
  run_for(9s);
  host_.next_park_late = 5500ms;
  ASSERT_TRUE(watchdog_.cycle());
  auto crumbs = watchdog_crumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(keys(crumbs[0].data), (std::vector<std::string>{"event", "watchdogDelayMs"}));
  EXPECT_EQ(crumbs[0].data["event"], "watchdog_starved");
  EXPECT_EQ(crumbs[0].data["watchdogDelayMs"], 5500);
  // The acknowledgement starts again at the late wake-up: no hang in that cycle.
  EXPECT_TRUE(client_->events().empty());
}

TEST(SilentWebviews, ReportsVisibleUnreportedPagesSilentOverFifteenSeconds) {
  const nanoseconds now = 100s;
  HeartbeatMap records{{"a", {now - 16s, true, false}},
                       {"b", {now - 15s, true, false}},  // exactly 15 s is not yet silent
                       {"c", {now - 30s, false, false}},
                       {"d", {now - 30s, true, true}},
                       {"e", {now + 1s, true, false}}};  // a later instant saturates to 0
  EXPECT_EQ(silent_webviews(records, now, false), (std::vector<SilentWebview>{{"a", 16s}}));
  EXPECT_TRUE(records["a"].reported);
  EXPECT_TRUE(silent_webviews(records, now, false).empty());

  EXPECT_TRUE(silent_webviews(records, now, true).empty());
  for (const auto& [label, record] : records) {
    EXPECT_EQ(record.last, now) << label;
    EXPECT_FALSE(record.reported) << label;
  }
}

}  // namespace
}  // namespace kestro::telemetry
