// Painting on the CPU where the machine has no GPU render node, and never against the user's own
// setting of the engine's switch.
#include "framework/web_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

namespace kestro::framework {
namespace {

using test_support::TempFolder;
using test_support::write_text;

TEST(WebPainting, FindsARenderNodeOnlyWhereOneIs) {
  TempFolder devices;
  EXPECT_FALSE(has_render_node(devices.path() / "missing"));
  EXPECT_FALSE(has_render_node(devices.path()));
  write_text(devices.path() / "card0", "");
  EXPECT_FALSE(has_render_node(devices.path()));
  write_text(devices.path() / "renderD128", "");
  EXPECT_TRUE(has_render_node(devices.path()));
}

TEST(WebPainting, AsksForTheCpuOnlyWithoutARenderNodeAndWhenTheUserHasNotChosen) {
  struct Case {
    const char* current;
    bool render_node;
    std::optional<std::string> set;
  };
  const Case cases[] = {
      {nullptr, false, "1"},
      {nullptr, true, std::nullopt},
      {"0", false, std::nullopt},
      {"1", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto set = cpu_painting_switch(c.current, c.render_node);
    EXPECT_EQ(set ? std::optional<std::string>(*set) : std::nullopt, c.set)
        << (c.current ? c.current : "(unset)") << ", render node " << c.render_node;
  }
}

// The switch as the process had it, put back after the test.
class WebPaintingEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = ::getenv(kCpuPaintingVariable)) saved_ = value;
    ::unsetenv(kCpuPaintingVariable);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kCpuPaintingVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kCpuPaintingVariable);
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(WebPaintingEnvironment, SetsTheSwitchForTheWebProcessesWhenTheMachineHasNoRenderNode) {
  TempFolder devices;
  choose_web_painting(devices.path());
  ASSERT_NE(::getenv(kCpuPaintingVariable), nullptr);
  EXPECT_STREQ(::getenv(kCpuPaintingVariable), "1");

  ::setenv(kCpuPaintingVariable, "0", 1);
  choose_web_painting(devices.path());
  EXPECT_STREQ(::getenv(kCpuPaintingVariable), "0");

  ::unsetenv(kCpuPaintingVariable);
  write_text(devices.path() / "renderD128", "");
  choose_web_painting(devices.path());
  EXPECT_EQ(::getenv(kCpuPaintingVariable), nullptr);
}

}  // namespace
}  // namespace kestro::framework
