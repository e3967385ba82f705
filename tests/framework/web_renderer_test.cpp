// Painting on the CPU without the GL compositor where the machine has no GPU render node, and never
// against the user's own setting of the engine's painting switches.
#include "framework/web_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <map>
#include <string>
#include <vector>

#include "base/core/launch_environment.h"
#include "framework/addons/opener.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_folder.h"

namespace kestro::framework {
namespace {

using test_support::TempFolder;
using test_support::write_text;

// Checks the painting choice in layers: finding a render node in a folder, deciding from a lookup
// callback which switches to set, and writing that decision to the process environment. Temporary
// folders take the place of the device directory, so results do not depend on the machine's GPU.
// The table tests look variables up in a map and leave the real environment alone. The fixture
// saves and restores the real variables, and the last test, which changes many more, runs in a
// child process.
TEST(WebPainting, FindsARenderNodeOnlyWhereOneIs) {
  TempFolder devices;
  // A folder that does not exist counts as having no node and is not an error.
  EXPECT_FALSE(has_render_node(devices.path() / "missing"));
  EXPECT_FALSE(has_render_node(devices.path()));
  // Both device files are empty ordinary files, so the name alone decides: card0 does not count,
  // renderD128 does.
  write_text(devices.path() / "card0", "");
  EXPECT_FALSE(has_render_node(devices.path()));
  write_text(devices.path() / "renderD128", "");
  EXPECT_TRUE(has_render_node(devices.path()));
}

// The answer is the list of variables to set. A render node always empties it. Without one, a
// painting variable that is already present empties it too, whatever its value: "0" and even ""
// count as a choice. An unrelated WEBKIT_ variable does not.
TEST(WebPainting, AsksForSoftwarePaintingOnlyWithoutARenderNodeAndWhenTheUserHasNotChosen) {
  const std::vector<std::string> both{kCpuPaintingVariable, kBufferSharingOffVariable};
  // Under automation only this switch is asked for; buffer sharing is left as it is.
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
    // Behaves like getenv: null for an absent name, and a non-null pointer to an empty string for
    // a variable set to "". The row with the empty value depends on that difference.
    const auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(software_painting_switches(lookup, c.render_node, c.automation), c.set)
        << c.environment.size() << " set, render node " << c.render_node << ", automation " << c.automation;
  }
}

// Here the value counts, not mere presence: "1" leaves the compositor out and "0" does not. The
// CPU painting switch has no say in this, even when set to "1".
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
  // Clears the variables so that a value from the shell running the tests is not taken for the
  // user's choice. Those that were unset leave no entry in saved_.
  void SetUp() override {
    for (const char* name : kNames) {
      // The text is copied into the map before the variable is removed, because getenv's pointer
      // need not stay valid after that.
      if (const char* value = ::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  // A name without a saved entry was absent at the start, so it is removed again; otherwise
  // switches set by one test would look like the user's choice to a later one.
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
  // A variable that the tested code reads or sets has to be listed here, or it is neither cleared
  // before a test nor put back afterwards.
  static constexpr const char* kNames[] = {kCpuPaintingVariable,       kBufferSharingOffVariable,
                                           kOtherPaintingVariables[0], kOtherPaintingVariables[1],
                                           kOtherPaintingVariables[2], kOwnVariablesList};
  std::map<std::string, std::string> saved_;
};

TEST_F(WebPaintingEnvironment, SetsTheSwitchesForTheWebProcessesWhenTheMachineHasNoRenderNode) {
  TempFolder devices;
  // The empty folder means no render node, and false means no automation, the combination that
  // asks for both switches.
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
  // Both variables are absent at this point, so finding them absent after the call shows that it
  // added nothing.
  write_text(devices.path() / "renderD128", "");
  choose_web_painting(false, devices.path());
  EXPECT_EQ(::getenv(kCpuPaintingVariable), nullptr);
  EXPECT_EQ(::getenv(kBufferSharingOffVariable), nullptr);
}

// The switches are for the engine's processes: a program the opener starts for the user (here a
// handler of a scheme of its own, registered in a private data folder, that records its
// environment) gets the environment this program was started with. Run in a child, which may change
// its environment and whose GIO reads the private folders afresh.
TEST(WebPainting, AProgramOpenedForTheUserDoesNotSeeTheSwitches) {
  TempFolder folder;
  // The child reports through the string it returns, and each early return names the step that
  // failed. The parent's single comparison then shows that text as the actual value.
  const std::string outcome = test_support::run_in_child([&]() -> std::string {
    const std::filesystem::path home = folder.path() / "home";
    const std::filesystem::path data = home / ".local/share";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(home / ".config");
    const std::filesystem::path recorded = folder.path() / "environment.txt";
    const std::filesystem::path handler = folder.path() / "handler.sh";
    // The environment goes to a .part file that is renamed when complete. The waiting loop tests
    // only for existence, so without the rename it could read a half-written file.
    write_text(handler, "#!/bin/sh\nenv > '" + recorded.string() + ".part' && mv '" + recorded.string() + ".part' '" +
                            recorded.string() + "'\n");
    // The desktop entry names the script itself as the program, so it needs execute permission.
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    write_text(data / "applications/kestro-probe.desktop",
               "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/kestro-probe;\nNoDisplay=true\n");
    // Makes the probe the default for its scheme. The system-wide search folders are pointed at a
    // path that does not exist, so handlers installed on the machine play no part.
    write_text(home / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/kestro-probe=kestro-probe.desktop\n");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (folder.path() / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder.path() / "none").c_str(), 1);
    ::setenv("KESTRO_USERS_OWN", "kept", 1);
    // Inherited values would count as the user's choice, and choose_web_painting would then set
    // nothing.
    for (const char* name : {kCpuPaintingVariable, kBufferSharingOffVariable, kOwnVariablesList}) ::unsetenv(name);
    const TempFolder devices;
    choose_web_painting(false, devices.path());
    // Without this check the test could pass simply because there were no switches to hide.
    if (::getenv(kBufferSharingOffVariable) == nullptr) return "the switches were not set";

    const Status opened = opener::make_system_opener()->open_url("kestro-probe://page");
    if (!opened.ok()) return "not opened: " + opened.error();
    // The handler runs as a separate process and may finish after open_url returns. Polling every
    // 10 ms for a little over 6000 rounds allows it about a minute.
    for (int waited = 0; !std::filesystem::exists(recorded); ++waited) {
      if (waited > 6000) return "the handler did not run";
      ::usleep(10'000);
    }
    std::string seen;
    for (const char* name : {kCpuPaintingVariable, kBufferSharingOffVariable, kOwnVariablesList, "KESTRO_USERS_OWN"}) {
      const std::string text = test_support::read_text(recorded);
      // A name counts only at the start of a line and directly before "=", so neither a mention
      // inside another variable's value nor a longer name with the same beginning matches.
      if (text.find(std::string("\n") + name + "=") != std::string::npos || text.starts_with(std::string(name) + "=")) {
        seen += std::string(seen.empty() ? "" : " ") + name;
      }
    }
    return seen;
  });
  // The user's own variable must be there, which proves that an environment was recorded and
  // passed on; the three other names must be missing.
  EXPECT_EQ(outcome, "KESTRO_USERS_OWN");
}

}  // namespace
}  // namespace kestro::framework
