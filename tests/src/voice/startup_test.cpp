// Start-up timings of a Listen session: the stages in the order they happened, the two
// performance events with their keys in order and their nulls, and records that end or age out.
#include "src/voice/session/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/telemetry/recording_client.h"

namespace kestro::voice {
namespace {

using std::chrono::milliseconds;

// Both outputs of the timings are caught as text: events go through the callback into `events`,
// breadcrumbs into the recording client. Comparing dumped JSON makes key order part of each
// expectation. `clock` and `events` are declared before `timings`, and `reports` before
// `reporting`, because the later member is built from or writes to the earlier one.
class StartupTest : public ::testing::Test {
 protected:
  // Breadcrumbs of other categories are left out, so a count here covers the startup ones alone.
  std::vector<std::string> crumbs() const {
    std::vector<std::string> out;
    for (const auto& crumb : reports->breadcrumbs()) {
      if (crumb.category == kStartupBreadcrumb) out.push_back(crumb.data.dump());
    }
    return out;
  }

  time::ManualClock clock;
  std::vector<std::string> events;
  StartupTimings timings{[this](json::Value event) { events.push_back(event.dump()); }, clock};
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
};

TEST_F(StartupTest, ALiveSessionReportsItsStagesInTheOrderTheyHappened) {
  timings.begin("s1");
  clock.advance(milliseconds(120));
  timings.stage("s1", "detector");
  clock.advance(milliseconds(80));
  timings.stage("s1", "capture");
  // The total is now 2,199,999 µs, which must show as 2199: elapsed time is cut to whole
  // milliseconds, not rounded. One more millisecond gives 2,200,999 µs and so 2200.
  clock.advance(std::chrono::microseconds(1'999'999));
  timings.stage("s1", "admission");
  clock.advance(milliseconds(1));
  timings.activated("s1");
  // The three stages left breadcrumbs only; the single event comes with the activation.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"schemaVersion":1,"eventType":"listen_startup","sessionId":"s1","detectorMs":120,)"
                       R"("captureMs":200,"admissionMs":2199,"activatedMs":2200})");
  EXPECT_EQ(crumbs(), (std::vector<std::string>{R"({"sessionId":"s1","stage":"detector","elapsedMs":120})",
                                                R"({"sessionId":"s1","stage":"capture","elapsedMs":200})",
                                                R"({"sessionId":"s1","stage":"admission","elapsedMs":2199})",
                                                R"({"sessionId":"s1","stage":"activated","elapsedMs":2200})"}));

  // A demo session has neither the detector nor the capture stage; a stage recorded again keeps its
  // place.
  timings.begin("demo");
  // The clock has not moved since begin, so this stage is at 0 ms, which is printed as a number
  // and not left out.
  timings.stage("demo", "admission");
  clock.advance(milliseconds(5));
  timings.activated("demo");
  clock.advance(milliseconds(5));
  // Recorded after the activation and now at 5 + 5 = 10 ms, the stage takes the new time but is
  // still printed ahead of activatedMs. The second activation sends a second event, hence three in
  // all.
  timings.stage("demo", "admission");
  timings.activated("demo");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], R"({"schemaVersion":1,"eventType":"listen_startup","sessionId":"demo","admissionMs":0,)"
                       R"("activatedMs":5})");
  EXPECT_EQ(events[2], R"({"schemaVersion":1,"eventType":"listen_startup","sessionId":"demo","admissionMs":10,)"
                       R"("activatedMs":10})");
}

TEST_F(StartupTest, TheFirstTurnIsReportedOnceWithNullsForWhatIsUnknown) {
  timings.begin("s1");
  // No activation has happened and no recognition instant is passed, so both derived values are
  // null while their keys stay.
  timings.first_turn("s1", 4200, std::nullopt);
  // This call could fill in recognitionMs, yet it adds no event: the record has already reported
  // its first turn.
  timings.first_turn("s1", 9000, clock.monotonic());
  ASSERT_EQ(events.size(), 1u);
  const std::string before_activation =
      R"({"schemaVersion":1,"eventType":"listen_first_turn","sessionId":"s1","turnEndMs":4200,)"
      R"("deliveredAfterActivationMs":null,"recognitionMs":null})";
  EXPECT_EQ(events[0], before_activation);
  EXPECT_EQ(crumbs(), std::vector<std::string>{before_activation});

  // This record adds two events, its activation and its first turn, so the turn is at index 2. It
  // arrives 700 + 300 = 1000 ms after activation and 300 ms after recognition.
  timings.begin("s2");
  timings.activated("s2");
  clock.advance(milliseconds(700));
  const auto recognized = clock.monotonic();
  clock.advance(milliseconds(300));
  timings.first_turn("s2", 1500, recognized);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], R"({"schemaVersion":1,"eventType":"listen_first_turn","sessionId":"s2","turnEndMs":1500,)"
                       R"("deliveredAfterActivationMs":1000,"recognitionMs":300})");
}

TEST_F(StartupTest, NothingIsRecordedWithoutARecord) {
  timings.stage("never", "capture");
  timings.activated("never");
  timings.first_turn("never", 1, std::nullopt);
  // A record that was ended behaves like one that was never begun: later calls are ignored without
  // an event or a breadcrumb.
  timings.begin("ended");
  timings.end("ended");
  timings.stage("ended", "capture");
  timings.first_turn("ended", 1, std::nullopt);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(crumbs().empty());
}

TEST_F(StartupTest, BeginRestartsARecordAndDropsThoseTenMinutesOld) {
  timings.begin("s1");
  clock.advance(milliseconds(50));
  timings.stage("s1", "capture");
  // The second begin drops the capture stage and restarts the count, so the event has no captureMs
  // and activatedMs is 0, not 50.
  timings.begin("s1");
  timings.activated("s1");
  EXPECT_EQ(events.back(), R"({"schemaVersion":1,"eventType":"listen_startup","sessionId":"s1","activatedMs":0})");

  // At 599 s the record of s1 survives the begin of s2. One second later the begin of s3 removes
  // it, leaving s2 and s3.
  clock.advance(std::chrono::seconds(599));
  timings.begin("s2");
  EXPECT_EQ(timings.size(), 2u);
  clock.advance(std::chrono::seconds(1));
  timings.begin("s3");
  EXPECT_EQ(timings.size(), 2u);  // s1 went at exactly 600 s
  timings.stage("s1", "admission");
  EXPECT_EQ(crumbs().size(), 2u);  // the capture and the activation of the first record only
}

}  // namespace
}  // namespace kestro::voice
