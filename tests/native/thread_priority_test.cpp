/*
 * Checks that kestro_lower_current_thread_priority brings the calling thread to a niceness of at
 * least 10, leaves a higher one alone and does not touch the thread that started it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "native/kestro_native.h"

namespace {

int own_niceness() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

// Runs `body` on a fresh thread, so the niceness it sets never reaches the test runner itself.
template <class F>
void on_own_thread(F body) {
  // Joining before returning lets the bodies write to their caller's locals by reference.
  std::thread thread(body);
  thread.join();
}

TEST(LowerThreadPriority, LowersOnlyTheCallingThread) {
  const int before = own_niceness();
  int inside = 0;
  int result = -1;
  on_own_thread([&] {
    result = kestro_lower_current_thread_priority();
    inside = own_niceness();
  });
  EXPECT_EQ(result, 0);
  // From 0 the thread ends at 10; a runner already at 12 stays at 12.
  EXPECT_EQ(inside, std::max(before, 10));
  EXPECT_EQ(own_niceness(), before);
}

TEST(LowerThreadPriority, KeepsAThreadThatIsAlreadyNicer) {
  int inside = 0;
  int result = -1;
  on_own_thread([&] {
    // A failed ASSERT leaves only this lambda, but `result` then stays -1 and fails the check
    // below.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 15), 0);
    result = kestro_lower_current_thread_priority();
    inside = own_niceness();
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(inside, 15);
}

}  // namespace
