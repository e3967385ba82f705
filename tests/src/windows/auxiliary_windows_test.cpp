// The Settings and About windows: how they are created, brought forward and presented by their
// page, on the fake desktop.
#include "src/windows/auxiliary_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "src/appearance/window_chrome.h"
#include "src/settings/settings_storage.h"
#include "src/windows/errors.h"
#include "src/windows/settings_aside.h"
#include "tests/src/windows/window_calls.h"

namespace kestro::windows {
namespace {

using testing::WindowsHarness;
using testing::call;

class AuxiliaryWindows : public ::testing::Test {
 protected:
  // Counts creations over the harness's whole life, not windows now open, so a window closed and
  // made again would count as 2.
  std::size_t created(std::string_view label) {
    std::size_t count = 0;
    for (const auto& name : shell.desktop().created) count += name == label ? 1 : 0;
    return count;
  }

  WindowsHarness shell;
};

TEST_F(AuxiliaryWindows, EachWindowIsCreatedHiddenWithItsPageTitleAndSize) {
  struct Case {
    const char* command;
    const char* label;
    const char* url;
    const char* title;
    double width, height;
    // About cannot be resized and so has no minimum size; for it these must be absent, not zero.
    std::optional<double> min_width, min_height;
    bool resizable, transparent, minimizable;
  };
  const Case cases[] = {
      {"open_settings_window", "settings", "index.html?view=settings&customTitlebar=1&nativeGlass=1",
       "Kestro Settings", 634, 620, 560, 520, true, true, true},
      {"open_account_settings_window", "settings",
       "index.html?view=settings&customTitlebar=1&nativeGlass=1&tab=account", "Kestro Settings", 634, 620, 560, 520,
       true, true, true},
      {"open_about_window", "about", "index.html?view=about&customTitlebar=1", "About Kestro", 320, 270,
       std::nullopt, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A new desktop for each case: the first two share the label "settings", and on one desktop
    // the second command would only bring the first window forward, without "&tab=account" in its
    // address.
    WindowsHarness fresh;
    // A command that succeeds replies with JSON null; a failure replies with a sentence, so this
    // also shows that no error came back.
    EXPECT_EQ(call(fresh, "main", c.command), nullptr);
    auto* window = fresh.desktop().window(c.label);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->config.url, c.url);
    EXPECT_EQ(window->config.title, c.title);
    EXPECT_EQ(window->config.width, c.width);
    EXPECT_EQ(window->config.height, c.height);
    EXPECT_EQ(window->config.min_width, c.min_width);
    EXPECT_EQ(window->config.min_height, c.min_height);
    EXPECT_TRUE(window->config.center);
    EXPECT_EQ(window->config.resizable, c.resizable);
    EXPECT_EQ(window->config.transparent, c.transparent);
    // One title bar, the page's, with only the buttons the window allows; the page runs in the
    // workspace's web process.
    EXPECT_EQ(window->config.title_bar, framework::TitleBar::kOverlay);
    EXPECT_EQ(window->config.minimizable, c.minimizable);
    EXPECT_FALSE(window->config.maximizable);
    EXPECT_EQ(window->config.shares_web_process_with, "main");
    EXPECT_FALSE(window->visible) << "hidden until its page renders";

    // The page's first render shows it with the focus; its reveal has nothing left to do.
    EXPECT_EQ(call(fresh, c.label, "present_auxiliary_window"), nullptr);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    // The window is already visible, and the call must still succeed instead of reporting an
    // error.
    EXPECT_EQ(call(fresh, c.label, "reveal_auxiliary_window"), nullptr);
  }
}

TEST_F(AuxiliaryWindows, AnotherRequestBringsTheSameWindowForwardAndKeepsItsPage) {
  ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr);
  // Still loading: the second request shows it at once, before its first render.
  ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr);
  EXPECT_TRUE(shell.window("settings").visible);
  EXPECT_TRUE(shell.window("settings").focused);

  ASSERT_EQ(call(shell, "main", "open_about_window"), nullptr);
  // Taken before the second request, to show that bringing About forward does not load its page
  // again.
  const std::string page = shell.window("about").current_url;
  ASSERT_EQ(call(shell, "main", "open_about_window"), nullptr);
  EXPECT_TRUE(shell.window("about").focused);
  EXPECT_EQ(shell.window("about").current_url, page);

  EXPECT_EQ(created("settings"), 1u);
  EXPECT_EQ(created("about"), 1u);
}

TEST_F(AuxiliaryWindows, TheAccountTabIsInTheAddressOnlyAtCreationAndAsAnEventAfter) {
  // Subscribes the page of "main", and events() reads the same page's log, so the counts below are
  // of deliveries that reached "main".
  shell.listen(kSettingsAccountRequestedEvent);
  ASSERT_EQ(call(shell, "main", "open_account_settings_window"), nullptr);
  EXPECT_TRUE(shell.window("settings").config.url.ends_with("&tab=account"));
  // The new window learns its tab from the address, so no event is sent as well.
  EXPECT_TRUE(shell.events(kSettingsAccountRequestedEvent).empty());

  ASSERT_EQ(call(shell, "settings", "present_auxiliary_window"), nullptr);
  // Shown, it is tied to the workspace: kept above it.
  EXPECT_TRUE(testing::eventually([&] { return shell.window("settings").parent == "main"; }));
  // Hidden and with the focus cleared by hand, so the focus seen after the next request can only
  // come from that request.
  ASSERT_TRUE(shell.window("settings").hide().ok());
  shell.window("settings").focused = false;
  ASSERT_EQ(call(shell, "main", "open_account_settings_window"), nullptr);
  // The window exists, so its address is not used again; the tab request travels as one event
  // instead.
  EXPECT_EQ(shell.events(kSettingsAccountRequestedEvent).size(), 1u);
  EXPECT_TRUE(shell.window("settings").focused);

  // Plain Settings asks for no tab.
  ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr);
  // Still 1, the event of the earlier account request.
  EXPECT_EQ(shell.events(kSettingsAccountRequestedEvent).size(), 1u);
  EXPECT_EQ(created("settings"), 1u);
}

// The commands act on the window that calls them. Called from "main" they answer with their own
// sentences, and "main", which the harness creates hidden, stays hidden.
TEST_F(AuxiliaryWindows, OnlySettingsAndAboutUseTheReadySignals) {
  EXPECT_EQ(call(shell, "main", "present_auxiliary_window"), std::string(kCannotPresentAuxiliary));
  EXPECT_EQ(call(shell, "main", "reveal_auxiliary_window"), std::string(kCannotRevealAuxiliary));
  EXPECT_FALSE(shell.window("main").visible);
}

TEST_F(AuxiliaryWindows, AnUnreadableSettingsFileCreatesNoWindow) {
  // An opened brace with no end is not valid JSON, so reading the settings fails. Both commands
  // must then reply with an error text and stop before any window is made.
  shell.write_settings("{");
  for (const char* command : {"open_settings_window", "open_about_window"}) {
    const json::Value reply = call(shell, "main", command);
    EXPECT_TRUE(reply.is_string() && !reply.get<std::string>().empty()) << command << ": " << reply.dump();
  }
  EXPECT_EQ(shell.desktop().window("settings"), nullptr);
  EXPECT_EQ(shell.desktop().window("about"), nullptr);
  EXPECT_FALSE(settings_aside::current(shell.windows()).creating) << "a failed creation clears the mark";
}

TEST_F(AuxiliaryWindows, NewWindowsTakeTheStoredThemeAndStealth) {
  settings::SettingsState stored;
  stored.application.theme = "dark";
  stored.application.stealth_mode = true;
  // Written before either window is requested, since the stored theme and stealth mode are applied
  // when a window is created.
  ASSERT_TRUE(settings::settings_storage::write(shell.settings_file(), stored).ok());
  ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr);
  ASSERT_EQ(call(shell, "main", "open_about_window"), nullptr);
  // The dark theme gives the two windows different backdrops: Settings takes the shared dark
  // constant, About an opaque grey with alpha 255.
  EXPECT_EQ(shell.window("settings").backdrop->fill, app::window_chrome::kDarkBackdrop);
  EXPECT_EQ(shell.window("about").backdrop->fill, (framework::Rgba{30, 30, 30, 255}));
  // Stealth mode keeps both windows out of the taskbar through their creation config.
  EXPECT_TRUE(shell.window("settings").config.skip_taskbar);
  EXPECT_TRUE(shell.window("about").config.skip_taskbar);
}

}  // namespace
}  // namespace kestro::windows
