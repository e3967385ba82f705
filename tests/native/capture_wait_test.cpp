#include "native/linux/capture_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_folder.h"

namespace kestro::native::capture {
namespace {

using namespace std::chrono_literals;
using test_support::TempFolder;

// A clock the test moves by hand.
struct DrivenClock {
  std::atomic<std::int64_t> now_ms{0};
  CaptureWait::Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  }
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
  DrivenClock clock;
  CaptureWait wait(png.string(), 30s, clock.clock());
  // The deadline is judged by the driven clock: 30 s pass at once.
  clock.now_ms = 30'000;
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
  DrivenClock clock;
  CaptureWait picked("/nonexistent/picked.png", 300s, clock.clock());
  CaptureWait unpicked("/nonexistent/unpicked.png", 300s, clock.clock());
  // A display is picked after 290 s: that capture has 30 s from then.
  clock.now_ms = 290'000;
  picked.set_timeout(30s);
  clock.now_ms = 310'000;
  EXPECT_EQ(unpicked.wait(), std::string(kCaptureTimedOut));

  std::optional<std::string> outcome = "not returned";
  std::thread waiter([&] { outcome = picked.wait(); });
  // The waiter looks at the deadline every 200 ms in the meantime; it must keep waiting.
  std::this_thread::sleep_for(600ms);
  picked.decide(std::nullopt);
  waiter.join();
  EXPECT_EQ(outcome, std::nullopt);
}

}  // namespace
}  // namespace kestro::native::capture
