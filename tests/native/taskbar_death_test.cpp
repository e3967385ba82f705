#include <gtest/gtest.h>

#include <thread>

#include "native/kestro_native.h"

namespace {

// The taskbar functions belong to the main thread; a call from any other stops the program with
// the function's own text, before anything is touched.
TEST(TaskbarDeathTest, OffTheMainThreadTheProgramStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread([] { kestro_set_hidden_from_taskbar(true); }).join();
      },
      "Activation policy must change on the main thread");
  EXPECT_DEATH(
      {
        std::thread([] {
          const unsigned char png[] = {0x89, 'P', 'N', 'G'};
          kestro_set_taskbar_icon(png, sizeof png, png, sizeof png);
        }).join();
      },
      "Dock icons must be updated on the main thread");
}

}  // namespace
