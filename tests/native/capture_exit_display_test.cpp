// A process that exits right after a capture: the capture's thread and its X connection are gone
// once the call returns, so nothing of it runs into the exit (where closing the connection beside
// the exit handlers has crashed the process). Each case runs in a fresh process, several times; the
// process holds the thread's closing of its connection until the call has returned, so a thread
// that outlives the call is always counted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "native/kestro_native.h"
#include "tests/native/display_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kestro::native_display_test;

constexpr int kRuns = 5;

std::string helper() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestro_capture_then_exit").string();
}

class CaptureThenExit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(CaptureThenExit, NoThreadOfTheCaptureOutlivesTheCallAndTheProcessExitsCleanly) {
  struct Case {
    const char* mode;
    const char* outcome;
  };
  const Case cases[] = {
      {"screen", "ok threads=1\n"},
      // Refused without GTK, after its X connection was opened.
      {"selection", "SCREEN_PERMISSION_DENIED threads=1\n"},
  };
  kestro::test_support::TempFolder folder;
  for (const Case& c : cases) {
    for (int i = 0; i < kRuns; ++i) {
      const std::string png = (folder.path() / (std::string(c.mode) + std::to_string(i) + ".png")).string();
      const Ran ran = run_for_status({helper(), c.mode, png});
      ASSERT_EQ(ran.output, c.outcome) << c.mode << ", run " << i;
      ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0)
          << c.mode << ", run " << i << ": wait status " << ran.status;
    }
  }
}

}  // namespace
