#include "native/capture/capture_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/time/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace kestro::native::capture {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::TempFolder;

// A driven clock that counts the wait's readings: a reading is where the waiter judges the
// deadline, so a test can tell that the waiter has looked.
class WatchedClock final : public time::Clock {
 public:
  time::WallTime wall() const override { return clock_.wall(); }
  std::chrono::nanoseconds monotonic() const override {
    ++readings_;
    return clock_.monotonic();
  }
  std::chrono::nanoseconds host() const override { return clock_.host(); }

  void advance(std::chrono::nanoseconds by) { clock_.advance(by); }
  int readings() const { return readings_.load(); }

 private:
  time::ManualClock clock_;
  mutable std::atomic<int> readings_{0};
};

// Runs `wait` on a thread of its own; the outcome is there once the thread is joined.
struct Waiter {
  explicit Waiter(CaptureWait& wait) : thread([this, &wait] { outcome = wait.wait(); }) {}
  std::optional<std::string> join() {
    thread.join();
    return outcome;
  }
  std::optional<std::string> outcome = "not returned";
  std::thread thread;
};

TEST(CaptureWait, TheFirstOutcomeWins) {
  CaptureWait wait("/nonexistent/shot.png", 30s);
  EXPECT_TRUE(wait.decide(std::string("Screen capture was cancelled")));
  EXPECT_FALSE(wait.decide(std::nullopt));
  EXPECT_TRUE(wait.finished());
  EXPECT_EQ(wait.wait(), "Screen capture was cancelled");
}

TEST(CaptureWait, TheDeadlineDecidesATimeOutAndALateSuccessDeletesItsFile) {
  TempFolder folder;
  const auto png = folder.path() / "late.png";
  time::ManualClock clock;
  CaptureWait wait(png.string(), 30s, clock);
  // The deadline is judged by the driven clock: 30 s pass at once.
  clock.advance(30s);
  EXPECT_EQ(wait.wait(), std::string(kCaptureTimedOut));

  // The capture still finishes and writes its file: it must not stay.
  test_support::write_text(png, "png");
  EXPECT_FALSE(wait.decide(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(png));
  // A late failure changes nothing either.
  EXPECT_FALSE(wait.decide(std::string("later")));
  EXPECT_EQ(wait.wait(), std::string(kCaptureTimedOut));
}

TEST(CaptureWait, AMovedDeadlineHoldsFromTheMomentItIsMoved) {
  WatchedClock clock;
  CaptureWait picked("/nonexistent/picked.png", 300s, clock);
  CaptureWait unpicked("/nonexistent/unpicked.png", 300s, clock);
  // A display is picked after 290 s: that capture has 30 s from then.
  clock.advance(290s);
  picked.set_timeout(30s);
  clock.advance(20s);
  EXPECT_EQ(unpicked.wait(), std::string(kCaptureTimedOut));

  // At 310 s the waiter judges the moved deadline and keeps waiting for the outcome.
  const int before = clock.readings();
  Waiter waiter(picked);
  EXPECT_TRUE(eventually([&] { return clock.readings() > before; }));
  picked.decide(std::nullopt);
  EXPECT_EQ(waiter.join(), std::nullopt);
}

TEST(CaptureWait, AnEarlierDeadlineWakesTheWaiter) {
  // A wait of an hour, cut short while the waiter sleeps on it: the waiter must look again at once.
  WatchedClock clock;
  CaptureWait wait("/nonexistent/shot.png", std::chrono::hours(1), clock);
  const int before = clock.readings();
  Waiter waiter(wait);
  EXPECT_TRUE(eventually([&] { return clock.readings() > before; }));
  wait.set_timeout(0s);
  const bool woke = eventually([&] { return wait.finished(); });
  EXPECT_TRUE(woke) << "the waiter sleeps on the old deadline";
  if (!woke) wait.decide(std::string("released by the test"));
  EXPECT_EQ(waiter.join(), std::string(kCaptureTimedOut));
}

}  // namespace
}  // namespace kestro::native::capture
