// Waiting for something another thread (or process) makes true: a polling wait with a generous
// deadline. A passing run waits only as long as the work takes; the deadline is reached only
// when the code under test never gets there, and the test then fails on the answer.
//
//   ASSERT_TRUE(test_support::eventually([&] { return requests() == 1; }));
//
// For time the code under test measures, drive its clock instead (async::ManualTimers,
// time::ManualClock). Never use this to wait for something not to happen: a latch the code must
// pass, or a driven clock, shows that.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestro::test_support {

// Far more than any machine needs, however loaded.
inline constexpr std::chrono::seconds kEventuallyPatience{60};

// Polls `condition` until it holds: true then, false when `patience` ran out first. The pauses
// between polls start short and grow to 5 ms.
template <class Condition>
[[nodiscard]] bool eventually(Condition&& condition,
                              std::chrono::steady_clock::duration patience = kEventuallyPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::chrono::microseconds pause{50};
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestro::test_support
