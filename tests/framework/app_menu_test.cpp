// The application menu over the fake window backend: the menu built with the application, its
// accelerators in every window, and its replacement.
#include "framework/app_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/addons/global_shortcut.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::framework {
namespace {

using tray::Menu;
using tray::MenuEntry;
using tray::MenuItem;

// Each test builds an application over the fake desktop held here, types keys into its windows
// through press, and then compares both the returned flag and the ids the handler recorded.
class AppMenu : public ::testing::Test {
 protected:
  // Builds the application with `menu` as its menu and a handler that records the chosen ids,
  // and opens the windows "main" and "settings".
  Result<std::shared_ptr<App>> build(AppMenuBuilder menu, bool with_handler = true) {
    AppConfig config;
    config.identifier = "app.kestro.test";
    AppBuilder builder(config);
    builder.backend(fake::make_fake_backend(desktop_)).menu(std::move(menu));
    // The handler writes into the fixture, so the application must not deliver menu events after
    // the fixture is gone; the tests keep it in a local variable.
    if (with_handler) builder.on_menu_event([this](App&, const std::string& id) { chosen_.push_back(id); });
    auto app = builder.build();
    // A refused build goes back before any window is opened, so the tests of failing menus can
    // read its error.
    if (!app.ok()) return app;
    for (const char* label : {"main", "settings"}) {
      WindowConfig window;
      window.label = label;
      // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
      // returns a value.
      EXPECT_TRUE((*app)->create_window(window).ok());
    }
    return app;
  }

  // What the toolkit reports for `accelerator` typed in window `label`; true when it was taken.
  bool press(const std::string& label, std::string_view accelerator) {
    // The label has to name a window that was already created, and the accelerator has to parse,
    // since both results are dereferenced below.
    auto parsed = global_shortcut::parse_accelerator(accelerator);
    EXPECT_TRUE(parsed.ok()) << accelerator;
    return desktop_->window(label)->press_key(KeyPress{parsed->modifiers, parsed->keysym});
  }

  static std::shared_ptr<Menu> standard_menu() {
    // One item without an accelerator, one enabled with one, and one disabled with one; the
    // submenu adds an accelerator that is found only by descending into it.
    auto menu = Menu::create({MenuItem::create("about", "About"), MenuItem::create("settings", "Settings…", true, "CmdOrCtrl+,"),
                              MenuItem::create("off", "Off", false, "Ctrl+Q")});
    menu->append(MenuEntry::sub("View", Menu::create({MenuItem::create("full", "Full Screen", true, "Alt+Shift+F")})));
    return menu;
  }

  std::shared_ptr<fake::FakeDesktop> desktop_ = std::make_shared<fake::FakeDesktop>();
  std::vector<std::string> chosen_;
};

TEST_F(AppMenu, AcceleratorsOfEnabledItemsFireInEveryWindowAndOtherKeysPass) {
  auto app = build([](App&) -> Result<std::shared_ptr<Menu>> { return standard_menu(); });
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_NE((*app)->menu(), nullptr);
  struct Case {
    const char* window;
    const char* keys;
    const char* fires;  // nullptr: the key goes on to the page
  };
  // Modifiers must match exactly: "Ctrl+Shift+," has one more than the settings item, "Alt+F" one
  // fewer than the full screen item, and "," none.
  const Case cases[] = {
      {"main", "Ctrl+,", "settings"},     {"settings", "Control+,", "settings"},
      {"main", "Alt+Shift+F", "full"},    {"main", ",", nullptr},
      {"main", "Ctrl+Shift+,", nullptr},  {"main", "Ctrl+Q", nullptr},  // disabled item
      {"main", "Alt+F", nullptr},
  };
  for (const Case& c : cases) {
    chosen_.clear();
    EXPECT_EQ(press(c.window, c.keys), c.fires != nullptr) << c.window << " " << c.keys;
    // A key that passes must also leave the handler uncalled, hence the empty list when fires is
    // null.
    EXPECT_EQ(chosen_, c.fires ? std::vector<std::string>{c.fires} : std::vector<std::string>{}) << c.keys;
  }
  // Enabled state is read at the moment of the key.
  (*app)->menu()->find("off")->set_enabled(true);
  chosen_.clear();
  // The same key passed in the table above; it is taken now without set_menu having been called
  // again.
  EXPECT_TRUE(press("main", "Ctrl+Q"));
  EXPECT_EQ(chosen_, std::vector<std::string>{"off"});
}

TEST_F(AppMenu, AFailingMenuOrAnAcceleratorThatDoesNotParseStopsTheBuild) {
  auto failed = build([](App&) -> Result<std::shared_ptr<Menu>> { return Err("no menu today"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no menu today");

  auto bad = build([](App&) -> Result<std::shared_ptr<Menu>> {
    return Menu::create({MenuItem::create("bad", "Bad", true, "Ctrl+Hyper+,")});
  });
  ASSERT_FALSE(bad.ok());
  // Only the offending accelerator has to appear in the message; the wording around it is left
  // free.
  EXPECT_NE(bad.error().find("Ctrl+Hyper+,"), std::string::npos) << bad.error();
}

TEST_F(AppMenu, ANewMenuReplacesTheAcceleratorsAndABadOneKeepsTheOld) {
  auto app = build([](App&) -> Result<std::shared_ptr<Menu>> { return standard_menu(); });
  ASSERT_TRUE(app.ok()) << app.error();
  App& a = **app;
  const auto first = a.menu();

  // "Ctrl+" names a modifier but no key, so the menu is refused and the application keeps the same
  // menu object.
  EXPECT_FALSE(a.set_menu(Menu::create({MenuItem::create("bad", "Bad", true, "Ctrl+")})).ok());
  EXPECT_EQ(a.menu(), first);

  chosen_.clear();
  auto replaced = Menu::create({MenuItem::create("about", "About")});
  // Pressed before the replacement, this shows that the refused menu left the old accelerators
  // working. It is the one press here that fires, which is why chosen_ ends with a single
  // "settings".
  EXPECT_TRUE(press("main", "Ctrl+,"));
  ASSERT_TRUE(a.set_menu(replaced).ok());
  EXPECT_FALSE(press("settings", "Ctrl+,"));
  ASSERT_TRUE(a.set_menu(nullptr).ok());
  EXPECT_FALSE(press("main", "Alt+Shift+F"));
  EXPECT_EQ(chosen_, std::vector<std::string>{"settings"});
}

TEST_F(AppMenu, AMenuWithoutAnEventHandlerLeavesKeysToThePage) {
  // The menu and its enabled items are the same as in the other tests; only the handler is left
  // out.
  auto app = build([](App&) -> Result<std::shared_ptr<Menu>> { return standard_menu(); }, false);
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_FALSE(press("main", "Ctrl+,"));
}

TEST_F(AppMenu, TheHandlerMayReplaceTheMenuFromWithinItsEvent) {
  AppConfig config;
  // Built by hand because build() installs a handler that only records, while this one must also
  // call set_menu.
  AppBuilder builder(config);
  std::vector<std::string> chosen;
  auto app = builder.backend(fake::make_fake_backend(desktop_))
                 .menu([](App&) -> Result<std::shared_ptr<Menu>> { return standard_menu(); })
                 .on_menu_event([&](App& app, const std::string& id) {
                   chosen.push_back(id);
                   // The menu replaced here is the one whose item is being reported, so the key's
                   // dispatch has to survive losing it midway.
                   ASSERT_TRUE(app.set_menu(Menu::create({MenuItem::create("about", "About")})).ok());
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  // The label keeps its default, which the presses below rely on being "main".
  WindowConfig main;
  ASSERT_TRUE((*app)->create_window(main).ok());
  EXPECT_TRUE(press("main", "Ctrl+,"));
  // The new menu has no accelerators, so the second press goes to the page and chosen keeps its
  // one entry.
  EXPECT_FALSE(press("main", "Ctrl+,"));
  EXPECT_EQ(chosen, std::vector<std::string>{"settings"});
}

}  // namespace
}  // namespace kestro::framework
