// Where captures are written: without a runtime folder the host makes a private one for the run
// and removes it with itself.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/shell/autopilot_host.h"

namespace kestro::app {
namespace {

class NoRuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(NoRuntimeFolder, TheFallbackScreenshotFolderIsPrivateKeptForTheRunAndRemovedWithTheHost) {
  std::filesystem::path folder;
  {
    AppAutopilotHost host(nullptr, nullptr, {}, "app.kestro.test", {}, {});
    auto first = host.screenshot_folder();
    ASSERT_TRUE(first.ok()) << first.error();
    folder = *first;
    auto again = host.screenshot_folder();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ofstream(folder / "capture.png") << "png";
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace kestro::app
