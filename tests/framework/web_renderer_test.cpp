// Painting on the CPU without the GL compositor where the machine has no GPU render node, and never
// against the user's own setting of the engine's painting switches.
#include "framework/web_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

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

TEST(WebPainting, AsksForSoftwarePaintingOnlyWithoutARenderNodeAndWhenTheUserHasNotChosen) {
  const std::vector<std::string> both{kCpuPaintingVariable, kBufferSharingOffVariable};
  const std::vector<std::string> cpu{kCpuPaintingVariable};
  struct Case {
    std::map<std::string, std::string> environment;
    bool render_node;
    bool automation;
    std::vector<std::string> set;
  };
  const Case cases[] = {
      {{}, false, false, both},
      {{}, false, true, cpu},
      {{}, true, false, {}},
      {{}, true, true, {}},
      {{{kCpuPaintingVariable, "0"}}, false, false, {}},
      {{{kCpuPaintingVariable, ""}}, false, false, {}},
      {{{kBufferSharingOffVariable, "0"}}, false, false, {}},
      {{{kBufferSharingOffVariable, "0"}}, false, true, {}},
      {{{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, false, false, {}},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false, false, {}},
      {{{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}}, false, false, {}},
      {{{"WEBKIT_UNRELATED", "1"}}, false, false, both},
      {{{kCpuPaintingVariable, "1"}}, true, false, {}},
  };
  for (const Case& c : cases) {
    const auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(software_painting_switches(lookup, c.render_node, c.automation), c.set)
        << c.environment.size() << " set, render node " << c.render_node << ", automation " << c.automation;
  }
}

TEST(WebPainting, KnowsWhenTheEngineLeavesItsCompositorOut) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool without;
  };
  const Case cases[] = {
      {{}, false},
      {{{kBufferSharingOffVariable, "1"}}, true},
      {{{kBufferSharingOffVariable, "0"}}, false},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, true},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false},
      {{{kCpuPaintingVariable, "1"}}, false},
  };
  for (const Case& c : cases) {
    const auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(paints_without_compositor(lookup), c.without)
        << (c.environment.empty() ? "nothing" : c.environment.begin()->first) << " set";
  }
}

// The switches as the process had them, put back after the test.
class WebPaintingEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* value = ::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      auto saved = saved_.find(name);
      if (saved != saved_.end()) {
        ::setenv(name, saved->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static constexpr const char* kNames[] = {kCpuPaintingVariable, kBufferSharingOffVariable, kOtherPaintingVariables[0],
                                           kOtherPaintingVariables[1], kOtherPaintingVariables[2]};
  std::map<std::string, std::string> saved_;
};

TEST_F(WebPaintingEnvironment, SetsTheSwitchesForTheWebProcessesWhenTheMachineHasNoRenderNode) {
  TempFolder devices;
  choose_web_painting(false, devices.path());
  ASSERT_NE(::getenv(kCpuPaintingVariable), nullptr);
  EXPECT_STREQ(::getenv(kCpuPaintingVariable), "1");
  ASSERT_NE(::getenv(kBufferSharingOffVariable), nullptr);
  EXPECT_STREQ(::getenv(kBufferSharingOffVariable), "1");

  // The user's own choice of one switch stands, and the other is left alone.
  ::unsetenv(kBufferSharingOffVariable);
  ::setenv(kCpuPaintingVariable, "0", 1);
  choose_web_painting(false, devices.path());
  EXPECT_STREQ(::getenv(kCpuPaintingVariable), "0");
  EXPECT_EQ(::getenv(kBufferSharingOffVariable), nullptr);

  ::unsetenv(kCpuPaintingVariable);
  write_text(devices.path() / "renderD128", "");
  choose_web_painting(false, devices.path());
  EXPECT_EQ(::getenv(kCpuPaintingVariable), nullptr);
  EXPECT_EQ(::getenv(kBufferSharingOffVariable), nullptr);
}

}  // namespace
}  // namespace kestro::framework
