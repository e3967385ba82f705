#include "base/time/clock.h"

#include <gtest/gtest.h>

namespace kestro::time {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, HostClockKeepsPaceWithMonotonicAndWallIsRecent) {
  const Clock& c = system_clock();
  auto m = c.monotonic();
  auto h = c.host();
  EXPECT_GE(h, m);  // boot time includes time asleep, so it is never behind
  EXPECT_GT(c.unix_ms(), 1'600'000'000'000);
}

TEST(ManualClock, MovesOnlyWhenToldAndSleepSkipsMonotonic) {
  ManualClock c;
  auto w0 = c.wall();
  auto m0 = c.monotonic();
  auto h0 = c.host();
  c.advance(10s);
  EXPECT_EQ(c.wall() - w0, 10s);
  EXPECT_EQ(c.monotonic() - m0, 10s);
  c.sleep_system(1h);
  EXPECT_EQ(c.monotonic() - m0, 10s);
  EXPECT_EQ(c.host() - h0, 1h + 10s);
  EXPECT_EQ(c.wall() - w0, 1h + 10s);
  c.set_wall(WallTime{0s});
  EXPECT_EQ(c.unix_ms(), 0);
  EXPECT_EQ(c.host() - h0, 1h + 10s);
}

}  // namespace
}  // namespace kestro::time
