// The menu-bar icon's menus on the fake desktop, installed by setup: what the workspace's
// account report switches, what choosing an item does, and how the item texts follow the state.
#include "src/windows/menu_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "framework/addons/global_shortcut.h"
#include "framework/app_menu.h"
#include "src/settings/errors.h"
#include "src/settings/settings_document.h"
#include "src/shell/setup.h"
#include "src/telemetry/recording_client.h"
#include "src/windows/app_menu.h"
#include "src/windows/focus_mode.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::windows {
namespace {

using app::testing::ShellHarness;
using Lines = std::vector<std::string>;

// The lists are compared whole, so an extra, missing or moved item fails a test. A separator reads
// as "---".
const Lines kSignedOut{"Show Kestro", "---", "About Kestro", "Quit"};

// The harness after setup, with window "main" listening to the menus' events.
class MenuBar : public ::testing::Test {
 protected:
  // The watchdog starter is replaced by one that just returns an OK status, so setup starts none
  // here. The two listeners are added before a test acts, so that "no event" in a test means none
  // was sent since setup.
  void SetUp() override {
    app::SetupEnvironment environment;
    environment.start_watchdog = [](framework::App&) { return Status{}; };
    ASSERT_TRUE(app::setup_app(shell_.app(), environment).ok());
    shell_.listen(kStealthDisableRequestEvent);
    shell_.listen(kFocusToggleEvent);
    // The page has rendered once: from now on the workspace may be shown.
    shell_.shell().windows_component->workspace()->presented = true;
  }

  WindowsContext context() { return shell_.shell().windows(); }
  std::shared_ptr<framework::fake::FakeTrayIcon> icon() { return shell_.tray().icon(kMenuBarIcon); }
  Lines shown() { return framework::tray::describe(*icon()->menu()); }
  WorkspaceMenus::Menus menus() { return shell_.app().state<WorkspaceMenus>().menus(); }

  // The reply of a command called from the page of `label`: {status, body}.
  std::pair<int, json::Value> call(std::string_view label, std::string_view command, const json::Value& args) {
    // The reply may arrive after send_ipc returns, and earlier replies stay in the list. The count
    // taken before sending is therefore the index of this call's reply: with two replies already
    // there, the new one is at(2). If none arrives in time, at() throws instead of reading past
    // the end.
    auto& page = shell_.window(label);
    const std::size_t before = page.responses().size();
    page.send_ipc(framework::fake::FakeWindow::call(command, args));
    EXPECT_TRUE(app::testing::eventually([&] { return page.responses().size() > before; }));
    const auto response = page.responses().at(before);
    return {response.status, json::Value::parse(response.body)};
  }
  // Signs in or out the way the page does, through the command sent from "main". Calling it from
  // another window would be refused with 400.
  void sign(bool in) { EXPECT_EQ(call("main", "set_workspace_menu_authenticated", {{"authenticated", in}}).first, 200); }

  // Writes the document straight to the settings file, without going through the settings store.
  void store_settings(bool stealth, bool pinned) {
    settings::SettingsState stored;
    stored.application.stealth_mode = stealth;
    stored.workspace_layout.workspace_pinned = pinned;
    shell_.write_settings(json::write_pretty(json::to_value(stored)));
  }
  // Reads the file, not the state in memory. An unreadable file, a missing document and an unset
  // value all count as false, so a true result proves that stealth was written.
  bool stored_stealth() {
    auto stored = settings::read_settings_at(shell_.settings_file());
    return stored.ok() && stored->has_value() && (*stored)->application.stealth_mode.value_or(false);
  }

  // The order of these members matters. The recording client is installed before the harness is
  // built and, since members are destroyed in reverse, stays in place until the harness is gone.
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{client_};
  ShellHarness shell_;
};

TEST_F(MenuBar, TheAccountReportSwitchesTheIconsMenuAndTheApplicationMenu) {
  EXPECT_EQ(shown(), kSignedOut);

  sign(true);
  // The escaped bytes are the UTF-8 form of the single ellipsis character, so three full stops in
  // the item's text would not match.
  EXPECT_EQ(shown(), (Lines{"Show Kestro", "Pin Kestro", "Enter Focus Mode", "---", "Activate Stealth",
                            "Settings\xE2\x80\xA6", "---", "About Kestro", "Quit"}));
  Lines ids;
  // Entries without an item are the separators. The nine lines above hold two of them, which
  // leaves seven ids.
  for (const auto& entry : icon()->menu()->entries()) {
    if (entry.item) ids.push_back(entry.item->id());
  }
  EXPECT_EQ(ids, (Lines{"kestro-menu-bar-show", "kestro-menu-bar-pin", "kestro-menu-bar-focus",
                        "kestro-menu-bar-stealth", "kestro-menu-bar-settings", "kestro-menu-bar-about",
                        "kestro-menu-bar-quit"}));
  // The same key press is looked up before and after the sign-out, so the later null result comes
  // from the menu's change and not from a different key.
  const auto ctrl_comma = *framework::global_shortcut::parse_accelerator("Ctrl+,");
  const framework::KeyPress key{ctrl_comma.modifiers, ctrl_comma.keysym};
  ASSERT_NE(shell_.app().menu(), nullptr);
  EXPECT_EQ(framework::tray::describe(*shell_.app().menu()), (Lines{"About Kestro", "Settings\xE2\x80\xA6"}));
  ASSERT_NE(framework::app_menu::item_for_key(*shell_.app().menu(), key), nullptr);
  EXPECT_EQ(framework::app_menu::item_for_key(*shell_.app().menu(), key)->id(), kAppMenuSettingsItem);

  // Signing out closes Settings, and Ctrl+, goes with the entry.
  handle_tray_menu_event(context(), std::string(kSettingsItem));
  ASSERT_NE(shell_.app().get_window(kSettingsWindow), nullptr);
  sign(false);
  EXPECT_EQ(shown(), kSignedOut);
  EXPECT_EQ(framework::tray::describe(*shell_.app().menu()), Lines{"About Kestro"});
  EXPECT_EQ(framework::app_menu::item_for_key(*shell_.app().menu(), key), nullptr);
  EXPECT_EQ(shell_.app().get_window(kSettingsWindow), nullptr);
}

// Settings asked for while the workspace still loads (or shows onboarding): the workspace's first
// report is "not signed in", which is no sign-out, and the window appears when its page has rendered.
TEST_F(MenuBar, SettingsAskedForBeforeTheWorkspaceReportsItsAccountAppearsAtItsFirstRender) {
  // The page's command is used because the menu item does nothing while signed out. The report
  // that follows finds the account already signed out, so it must leave the new window open.
  EXPECT_EQ(call("main", "open_settings_window", json::Value::object()).first, 200);
  sign(false);
  ASSERT_NE(shell_.app().get_window(kSettingsWindow), nullptr);
  // The test plays the part of the settings page here: its own call is what makes the window
  // visible.
  EXPECT_EQ(call(kSettingsWindow, "present_auxiliary_window", json::Value::object()).first, 200);
  EXPECT_TRUE(shell_.window(kSettingsWindow).visible);
}

TEST_F(MenuBar, OnlyTheWorkspaceMayReportTheAccount) {
  // The settings window has to exist first, because the command is sent from its page and refused
  // for that window's label.
  shell_.open(std::string(kSettingsWindow), true);
  const auto [status, reply] = call(kSettingsWindow, "set_workspace_menu_authenticated", {{"authenticated", true}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(reply, "Main window required");
  // The flag is checked as well as the menu, so a refusal that came after the state had changed
  // would be noticed.
  EXPECT_FALSE(context().workspace->menu_authenticated.load());
  EXPECT_EQ(shown(), kSignedOut);
}

TEST_F(MenuBar, SignedInOnlyItemsDoNothingWhileSignedOut) {
  // Both settings start from a known false, so stealth turned on by one of the items below would
  // show in the file.
  store_settings(/*stealth=*/false, /*pinned=*/false);
  for (std::string_view item : {kPinItem, kFocusItem, kStealthItem, kSettingsItem}) {
    SCOPED_TRACE(item);
    handle_tray_menu_event(context(), std::string(item));
    app::testing::pump();
    // The one window is "main". Choosing Settings while signed out must not create a second, not
    // even a hidden one.
    EXPECT_EQ(shell_.app().windows().size(), 1u);
    EXPECT_FALSE(shell_.window("main").visible);
    EXPECT_FALSE(stored_stealth());
    EXPECT_TRUE(shell_.events(kFocusToggleEvent).empty());
    // Ignoring the item is no failure, so nothing may be logged either.
    EXPECT_TRUE(client_->events_for(telemetry::kLogErrorOperation).empty());
  }
}

TEST_F(MenuBar, StealthTurnsOnFromTheMenuButOffOnlyThroughThePage) {
  sign(true);
  handle_tray_menu_event(context(), std::string(kStealthItem));
  app::testing::pump();
  EXPECT_TRUE(stored_stealth());
  EXPECT_EQ(menus().stealth->text(), kDeactivateStealthText);
  // Turning stealth on needs no answer from the page, so no request has been sent at this point.
  EXPECT_TRUE(shell_.events(kStealthDisableRequestEvent).empty());

  // On: the workspace comes forward and the page is asked; the setting stays.
  handle_tray_menu_event(context(), std::string(kStealthItem));
  app::testing::pump();
  EXPECT_TRUE(stored_stealth());
  EXPECT_TRUE(shell_.window("main").visible);
  // One event with a null payload. As the first choice sent none, it belongs to the second.
  EXPECT_EQ(shell_.events(kStealthDisableRequestEvent), std::vector<json::Value>{nullptr});
  EXPECT_EQ(menus().stealth->text(), kDeactivateStealthText);
}

TEST_F(MenuBar, FocusModeShowsTheWorkspaceAndAsksThePage) {
  sign(true);
  handle_tray_menu_event(context(), std::string(kFocusItem));
  app::testing::pump();
  EXPECT_TRUE(shell_.window("main").visible);
  // The menu sends the page a single request with a null payload.
  EXPECT_EQ(shell_.events(kFocusToggleEvent), std::vector<json::Value>{nullptr});
}

TEST_F(MenuBar, ItemTextsFollowFocusModeAndEverySettingsChange) {
  sign(true);
  // The flag is set directly on the shared focus state, so the test asks for the refresh itself on
  // the next line.
  context().appearance.focus_mode->set_active(true);
  refresh_menu_bar_items(context());
  EXPECT_EQ(menus().focus->text(), kExitFocusModeText);

  // A change of the document from anywhere (here: a stored pin and stealth) reaches the texts.
  auto change = [](settings::SettingsState& document) -> Status {
    document.application.stealth_mode = true;
    document.workspace_layout.workspace_pinned = true;
    return {};
  };
  // The store hands over the changed document with its revision, and this sends both on as the
  // settings-changed event. The test makes no refresh call after it: the event has to bring the
  // new texts.
  auto announce = [this](const settings::SettingsStore::Update& update) {
    return shell_.host().emit(settings::kSettingsChangedEvent,
                              json::to_value(settings::SettingsSnapshot::of(update.document, update.revision)));
  };
  ASSERT_TRUE(shell_.store().update(change, announce).ok());
  // The texts change in response to the event, hence the wait. Stealth needs no wait of its own,
  // since a refresh deals with it before the pin, as the order of the two reports for an
  // unreadable document shows.
  EXPECT_TRUE(app::testing::eventually([&] { return menus().pin->text() == kUnpinText; }));
  EXPECT_EQ(menus().stealth->text(), kDeactivateStealthText);
  // Index 1 is the pin item, right after "Show Kestro" in the signed-in menu.
  EXPECT_EQ(shown()[1], "Unpin");
}

TEST_F(MenuBar, PinKeepsTheWorkspaceAboveAndStoresIt) {
  sign(true);
  handle_tray_menu_event(context(), std::string(kPinItem));
  app::testing::pump();
  EXPECT_TRUE(shell_.window("main").keep_above);
  EXPECT_EQ(menus().pin->text(), kUnpinText);
  auto stored = settings::read_settings_at(context().appearance.settings->file());
  // Reading can succeed without finding a document, so both conditions must hold before the value
  // is dereferenced.
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE((*stored)->workspace_layout.workspace_pinned);

  // The same item undoes the pin: its effect depends on the current state, not on a separate unpin
  // id.
  handle_tray_menu_event(context(), std::string(kPinItem));
  app::testing::pump();
  EXPECT_FALSE(shell_.window("main").keep_above);
  EXPECT_EQ(menus().pin->text(), kPinText);
}

TEST_F(MenuBar, TheFocusItemFollowsFocusModeEnteredFromThePage) {
  sign(true);
  EXPECT_EQ(menus().focus->text(), kEnterFocusModeText);
  // Unlike the test that sets the flag directly, this one calls no refresh. The text is read as
  // soon as the call returns, so the call itself must have updated it.
  ASSERT_TRUE(focus_mode::set_workspace_focus_mode(context(), "main", true, {560, 440, std::nullopt, std::nullopt}, false).ok());
  EXPECT_EQ(menus().focus->text(), kExitFocusModeText);
  ASSERT_TRUE(focus_mode::set_workspace_focus_mode(context(), "main", false, {1168, 660, std::nullopt, std::nullopt}, false).ok());
  EXPECT_EQ(menus().focus->text(), kEnterFocusModeText);
}

TEST_F(MenuBar, AnUnreadableDocumentKeepsTheTextsAndIsLogged) {
  sign(true);
  const std::string pin = menus().pin->text();
  const std::string stealth = menus().stealth->text();
  // A lone brace is not valid JSON. It is written after signing in, so that the items already have
  // texts to keep.
  shell_.write_settings("{");
  ::testing::internal::CaptureStderr();
  refresh_menu_bar_items(context());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(menus().pin->text(), pin);
  EXPECT_EQ(menus().stealth->text(), stealth);
  const auto logged = client_->events_for(telemetry::kLogErrorOperation);
  // One refresh makes two reports, one for each text it could not bring up to date: stealth first,
  // then the pin.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].message.starts_with(kCouldNotRefreshStealth)) << logged[0].message;
  EXPECT_TRUE(logged[1].message.starts_with(kCouldNotRefreshPin)) << logged[1].message;
}

TEST_F(MenuBar, AboutPresentsTheOneAboutWindow) {
  // There is no sign-in before this: About is also in the signed-out menu and must work there.
  handle_tray_menu_event(context(), std::string(kAboutItem));
  app::testing::pump();
  auto* about = shell_.desktop().window(kAboutWindow);
  ASSERT_NE(about, nullptr);
  // Created hidden, as its command creates it: its page shows it once it has rendered.
  EXPECT_FALSE(about->visible);

  // Chosen again while hidden: the same window comes forward.
  ASSERT_TRUE(shell_.app().get_window(kAboutWindow)->hide().ok());
  handle_tray_menu_event(context(), std::string(kAboutItem));
  app::testing::pump();
  EXPECT_TRUE(shell_.desktop().window(kAboutWindow)->visible);
  // "main" and About. A second About window would make three.
  EXPECT_EQ(shell_.app().windows().size(), 2u);
}

TEST_F(MenuBar, AnAboutWindowThatCannotBeMadeIsLoggedWithItsSentence) {
  // The fake desktop refuses to create a window with this label, which makes the About item fail.
  shell_.desktop().refused = {std::string(kAboutWindow)};
  ::testing::internal::CaptureStderr();
  handle_tray_menu_event(context(), std::string(kAboutItem));
  (void)::testing::internal::GetCapturedStderr();
  const auto logged = client_->events_for(telemetry::kLogErrorOperation);
  ASSERT_EQ(logged.size(), 1u);
  // rfind with position 0 looks at the start alone, so this is a prefix test: the cause may follow
  // the sentence in any wording.
  EXPECT_EQ(logged[0].message.rfind(std::string(kCouldNotOpenAboutFromMenuBar), 0), 0u) << logged[0].message;
}

// Setup gives the tray the drawn icon: a PNG whose header says 36 x 36 pixels.
TEST_F(MenuBar, TheIconIsTheDrawn36PixelPng) {
  const std::string png = tray_icon();
  ASSERT_TRUE(framework::tray::is_png(png));
  // A PNG starts with an 8-byte signature, a 4-byte length and the chunk type at 12. The width is
  // at 16 and the height at 20, so the reads below end at byte 23.
  ASSERT_GT(png.size(), 24u);
  const auto header_number = [&](std::size_t at) {
    std::uint32_t value = 0;
    // PNG numbers have the highest byte first: 00 00 00 24 in hex gives 36. The cast keeps a byte
    // of 0x80 or more from being sign-extended into the higher bits.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(header_number(16), 36u);
  EXPECT_EQ(header_number(20), 36u);
  EXPECT_EQ(icon()->options.icon_png, png);
}

}  // namespace
}  // namespace kestro::windows
