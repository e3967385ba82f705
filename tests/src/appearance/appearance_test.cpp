#include "src/appearance/appearance.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "framework/ipc/errors.h"
#include "src/settings/settings_document.h"
#include "src/telemetry/recording_client.h"
#include "src/settings/focus_mode_settings.h"
#include "src/appearance/window_chrome.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::app {
namespace {

using testing::ShellHarness;

// A settings document as the file holds it, with the given application values.
std::string document_with(bool stealth, std::string_view theme, bool pinned = false) {
  settings::SettingsState state;
  state.application.stealth_mode = stealth;
  state.application.theme = std::string(theme);
  state.workspace_layout.workspace_pinned = pinned;
  return json::write_pretty(json::to_value(state));
}

TEST(ThemeResolution, FixedPreferencesIgnoreTheSystemAndSystemFollowsIt) {
  struct Case {
    const char* preference;
    framework::Theme system;
    bool dark;
  };
  const Case cases[] = {
      {"dark", framework::Theme::kLight, true},    {"light", framework::Theme::kDark, false},
      {"system", framework::Theme::kDark, true},   {"system", framework::Theme::kLight, false},
      {"sepia", framework::Theme::kLight, false},
  };
  ShellHarness shell;
  for (const Case& c : cases) {
    shell.desktop().set_system_theme(c.system);
    EXPECT_EQ(resolved_application_theme(shell.host(), c.preference), c.dark) << c.preference;
  }
  EXPECT_EQ(default_theme_preference(), "system");
}

TEST(ThemeResolution, SystemResolvesToDarkWhereNothingCanAnswer) {
  ShellHarness shell;
  shell.desktop().set_system_theme(framework::Theme::kLight);
  bool dark = false;
  std::thread([&] { dark = resolved_application_theme(shell.host(), "system"); }).join();
  EXPECT_TRUE(dark);
}

TEST(NativeSettings, SetTheOverrideQueueThePolicyAndRestoreTheIconOnlyOutsideStealth) {
  struct Case {
    bool stealth;
    bool restore_icon;
    int icon_restores;
  };
  const Case cases[] = {{false, true, 1}, {true, true, 0}, {false, false, 0}, {true, false, 0}};
  for (const Case& c : cases) {
    ShellHarness shell;
    shell.desktop().set_system_theme(framework::Theme::kLight);
    settings::ApplicationSettings application;
    application.stealth_mode = c.stealth;
    application.theme = "dark";
    const auto taskbar = shell.shell().appearance().taskbar;
    ASSERT_TRUE(apply_native_application_settings(shell.host(), taskbar, application, c.restore_icon).ok());
    EXPECT_EQ(shell.desktop().theme(), framework::Theme::kDark);
    // The policy is queued to the main thread, ahead of the icon.
    EXPECT_TRUE(shell.taskbar().hidden_requests.empty());
    testing::pump();
    EXPECT_EQ(shell.taskbar().hidden_requests, std::vector<bool>{c.stealth});
    EXPECT_EQ(shell.taskbar().icon_restores, c.icon_restores) << c.stealth << c.restore_icon;

    application.theme = "system";
    ASSERT_TRUE(apply_native_application_settings(shell.host(), taskbar, application, false).ok());
    EXPECT_EQ(shell.desktop().theme(), framework::Theme::kLight);
  }
}

TEST(NativeSettings, TheCompiledInIconsArePngs) {
  EXPECT_TRUE(framework::tray::is_png(light_application_icon_png()));
  EXPECT_TRUE(framework::tray::is_png(dark_application_icon_png()));
}

class StealthToggle : public ::testing::Test {
 protected:
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{client_};
  ShellHarness shell_;
};

TEST_F(StealthToggle, WithoutASettingsFileWritesTheDefaultsWithStealthOnAndBroadcastsTheChange) {
  shell_.listen("settings-changed");
  auto on = toggle_stealth_mode(shell_.shell().appearance());
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(*on);
  settings::SettingsState expected;
  expected.application.stealth_mode = true;
  EXPECT_EQ(shell_.settings_text(), json::write_pretty(json::to_value(expected)));
  EXPECT_EQ(shell_.store().revision(), 1u);
  auto events = shell_.events("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["revision"], 1);
  EXPECT_EQ(events[0]["application"]["stealthMode"], true);
  EXPECT_EQ(shell_.taskbar().hidden_requests, std::vector<bool>{true});
  EXPECT_EQ(shell_.taskbar().icon_restores, 0);

  auto off = toggle_stealth_mode(shell_.shell().appearance());
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  testing::pump();
  EXPECT_EQ(shell_.store().revision(), 2u);
  EXPECT_EQ(shell_.taskbar().hidden_requests, (std::vector<bool>{true, false}));
  EXPECT_EQ(shell_.taskbar().icon_restores, 1);
}

TEST_F(StealthToggle, AnUnreadableFileIsReportedAndLeftAsItIs) {
  shell_.write_settings("{");
  shell_.listen("settings-changed");
  auto toggled = toggle_stealth_mode(shell_.shell().appearance());
  ASSERT_FALSE(toggled.ok());
  EXPECT_NE(toggled.error().find("line 1"), std::string::npos) << toggled.error();
  EXPECT_EQ(shell_.settings_text(), "{");
  EXPECT_EQ(shell_.store().revision(), 0u);
  EXPECT_TRUE(shell_.events("settings-changed").empty());
}

TEST_F(StealthToggle, AWrittenFileAdvancesTheRevisionEvenWhenTheNativeStepFails) {
  // Once the event loop has ended nothing can be queued to the main thread any more.
  shell_.app().exit(0);
  ASSERT_EQ(shell_.app().run(), 0);
  auto toggled = toggle_stealth_mode(shell_.shell().appearance());
  ASSERT_FALSE(toggled.ok());
  EXPECT_EQ(toggled.error(), framework::kEventLoopClosed);
  auto stored = settings::read_settings_at(shell_.settings_file());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->application.stealth_mode, true);
  EXPECT_EQ(shell_.store().revision(), 1u);
}

TEST(StoredStealthMode, IsFalseUnlessTheFileSaysOtherwise) {
  struct Case {
    std::optional<std::string> file;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {std::string("{"), false},
      {document_with(true, "dark"), true},
      {document_with(false, "dark"), false},
  };
  for (const Case& c : cases) {
    ShellHarness shell;
    if (c.file) shell.write_settings(*c.file);
    EXPECT_EQ(stored_content_protection_enabled(shell.store()), c.expected) << c.file.value_or("(none)");
  }
}

TEST(ThemeSurfaces, FocusModeGetsItsSurfaceAndThePinIsAppliedAgain) {
  ShellHarness shell;
  auto& settings_window = shell.open("settings");
  settings::SettingsState document;
  document.workspace_layout.workspace_pinned = true;

  settings::FocusModeState focus_mode;
  focus_mode.set_active(true);
  ASSERT_TRUE(refresh_theme_surfaces(shell.host(), focus_mode, document, true).ok());
  focus_mode.set_active(false);
  EXPECT_EQ(shell.window("main").background, app::window_chrome::kClearBackdrop);
  EXPECT_FALSE(shell.window("main").backdrop->visible);
  EXPECT_TRUE(shell.window("main").keep_above);
  // The Settings window's glass: the workspace's panel behind a clear webview.
  EXPECT_EQ(settings_window.background, app::window_chrome::kClearBackdrop);
  EXPECT_EQ(settings_window.backdrop, (framework::Backdrop{true, app::window_chrome::kDarkBackdrop, 16}));

  document.workspace_layout.workspace_pinned = false;
  ASSERT_TRUE(refresh_theme_surfaces(shell.host(), focus_mode, document, false).ok());
  EXPECT_EQ(shell.window("main").backdrop->fill, app::window_chrome::kLightBackdrop);
  EXPECT_FALSE(shell.window("main").keep_above);
}

TEST(WindowBackgrounds, OnlyTheAboutWindowTakesTheResolvedBackground) {
  ShellHarness shell;
  EXPECT_TRUE(apply_resolved_window_backgrounds(shell.host(), true).ok());
  EXPECT_EQ(shell.window("main").background, std::nullopt);
  auto& about = shell.open("about");
  // The colour fills the rounded panel behind the webview, which is clear.
  ASSERT_TRUE(apply_resolved_window_backgrounds(shell.host(), true).ok());
  EXPECT_EQ(about.background, app::window_chrome::kClearBackdrop);
  EXPECT_EQ(about.backdrop, (framework::Backdrop{true, kAboutDarkBackground, 16}));
  ASSERT_TRUE(apply_resolved_window_backgrounds(shell.host(), false).ok());
  EXPECT_EQ(about.backdrop, (framework::Backdrop{true, kAboutLightBackground, 16}));
}

TEST(LaunchAppearance, ReportsOnlyFailedStepsWithTheStepName) {
  auto client = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed(client);
  report_launch_appearance("application_settings", Status{});
  report_launch_appearance("workspace_profile", Status(Err("the window was destroyed")));
  const auto events = client->events_for("launch_appearance");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "the window was destroyed");
  EXPECT_EQ(events[0].data.dump(), R"({"step":"workspace_profile"})");
}

}  // namespace
}  // namespace kestro::app
