// A value behind its own lock: a change is seen whole by the next reader, what `change` returns is
// handed back, and changes from many threads never lose one another.
#include "base/core/guarded.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestro {
namespace {

TEST(Guarded, ChangeKeepsTheValueAndReturnsWhatTheChangeReturns) {
  Guarded<std::optional<std::string>> pending;
  EXPECT_EQ(pending.read(), std::nullopt);

  pending.change([](auto& value) { value = "first"; });
  pending.change([](auto& value) { value = "second"; });  // a newer one replaces the older
  EXPECT_EQ(pending.read(), "second");

  auto taken = pending.change([](auto& value) { return std::exchange(value, std::nullopt); });
  EXPECT_EQ(taken, "second");
  EXPECT_EQ(pending.read(), std::nullopt);
}

TEST(Guarded, ChangesFromManyThreadsAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Guarded<int> count;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // A read-modify-write in two steps: torn without the lock held through it.
          count.change([](int& value) {
            int seen = value;
            value = seen + 1;
          });
        }
      });
    }
  }
  EXPECT_EQ(count.read(), kThreads * kEach);
}

}  // namespace
}  // namespace kestro
