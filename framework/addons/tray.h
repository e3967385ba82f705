// Menu-bar icon (a status-notifier icon through Ayatana AppIndicator) and the menus it shows.
//
// Menus are a plain model: items, separators and submenus. An item is a shared object, so one item
// can sit in several menus and a text set on it shows in all of them; its setters may be called
// from any thread (the toolkit hears the change on the main thread). The icon shows a snapshot of
// the structure of the menu it was given: after changing which entries a shown menu has, give it
// to the icon again. Item texts and enabled states are live.
//
// There is no "menu will open" moment on Linux (the icon's host shows the menu), and no click
// events of the icon itself: callers refresh item texts whenever the state they show changes.
//
//   auto quit = tray::MenuItem::create("quit", "Quit");
//   auto menu = tray::Menu::create({quit});
//   auto icon = app.state<tray::Tray>().create_icon({"kestro-menu-bar", png, "Kestro", menu,
//                                                   [](App& app, const std::string& id) { ... }});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "framework/plugin.h"

namespace kestro::framework::tray {

class MenuItem {
 public:
  using Observer = std::function<void(const MenuItem&)>;

  static std::shared_ptr<MenuItem> create(std::string id, std::string text, bool enabled = true,
                                          std::optional<std::string> accelerator = std::nullopt);

  const std::string& id() const { return id_; }
  // An accelerator such as "CmdOrCtrl+,", for menus that take keyboard shortcuts.
  const std::optional<std::string>& accelerator() const { return accelerator_; }
  std::string text() const;
  bool enabled() const;

  // Any thread. Observers hear the change on the calling thread, after it was made.
  void set_text(std::string text);
  void set_enabled(bool enabled);

  std::uint64_t observe(Observer observer);
  void unobserve(std::uint64_t token);

 private:
  MenuItem(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator);
  void notify();

  const std::string id_;
  const std::optional<std::string> accelerator_;
  mutable ThreadMutex mu_;  // guards everything below
  std::string text_ KESTRO_GUARDED_BY(mu_);
  bool enabled_ KESTRO_GUARDED_BY(mu_);
  std::uint64_t next_token_ KESTRO_GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, std::shared_ptr<Observer>> observers_ KESTRO_GUARDED_BY(mu_);
};

class Menu;

struct MenuEntry {
  enum class Kind { kItem, kSeparator, kSubmenu };
  Kind kind = Kind::kItem;
  std::shared_ptr<MenuItem> item;  // kItem
  std::string text;                // kSubmenu: its title
  std::shared_ptr<Menu> submenu;   // kSubmenu

  static MenuEntry of(std::shared_ptr<MenuItem> item) { return {Kind::kItem, std::move(item), {}, nullptr}; }
  static MenuEntry separator() { return {Kind::kSeparator, nullptr, {}, nullptr}; }
  static MenuEntry sub(std::string text, std::shared_ptr<Menu> menu) {
    return {Kind::kSubmenu, nullptr, std::move(text), std::move(menu)};
  }
};

// A menu. Thread-safe.
class Menu {
 public:
  // nullptr in `entries` stands for a separator.
  static std::shared_ptr<Menu> create(std::vector<std::shared_ptr<MenuItem>> entries = {});

  void append(MenuEntry entry);
  // Fails when `position` is beyond the end.
  Status insert(std::size_t position, MenuEntry entry);
  Status remove_at(std::size_t position);
  std::vector<MenuEntry> entries() const;
  // The item with this id, in this menu or its submenus.
  std::shared_ptr<MenuItem> find(std::string_view id) const;

 private:
  Menu() = default;
  mutable ThreadMutex mu_;  // guards entries_
  std::vector<MenuEntry> entries_ KESTRO_GUARDED_BY(mu_);
};

// The menu as a person reads it, one line per entry: an item's text (with " (disabled)" when it is
// disabled), "---" for a separator, a submenu's title followed by " >" and then its own lines
// indented by two spaces.
std::vector<std::string> describe(const Menu& menu);

// Called on the main thread with the id of the chosen item.
using MenuEventHandler = std::function<void(App&, const std::string& item_id)>;

struct TrayIconOptions {
  std::string id;
  // The image, PNG bytes.
  std::string icon_png;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  MenuEventHandler on_menu_event;
};

// A menu-bar icon. Main thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual std::shared_ptr<Menu> menu() const = 0;
  // Shows `menu` from now on (a snapshot of its entries, see above).
  virtual Status set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual Status set_tooltip(std::string tooltip) = 0;
  virtual Status set_icon(std::string png) = 0;
  // The toolkit's menu shown now (GtkMenu*); nullptr for a fake.
  virtual void* native_menu() { return nullptr; }
};

// The application's menu-bar icons, registered as a state object. Main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  // Fails for an id in use, an image that is not a PNG or a missing menu.
  virtual Result<std::shared_ptr<TrayIcon>> create_icon(TrayIconOptions options) = 0;
  virtual std::shared_ptr<TrayIcon> icon_by_id(std::string_view id) const = 0;
  virtual void remove_icon(std::string_view id) = 0;
};

// True when `bytes` decode as a PNG image.
bool is_png(std::string_view bytes);

// Icons shown through Ayatana AppIndicator, with GTK menus.
std::shared_ptr<Tray> make_appindicator_tray(App& app);

class Plugin final : public framework::Plugin {
 public:
  // `tray`: default the AppIndicator tray.
  explicit Plugin(std::shared_ptr<Tray> tray = nullptr) : tray_(std::move(tray)) {}
  std::string_view name() const override { return "tray"; }
  // Registers the Tray state object.
  Status initialize(App& app) override;

 private:
  std::shared_ptr<Tray> tray_;
};

// The toolkit's one harmless assertion failure when an indicator falls back to an embedded tray
// icon; the tray drops exactly this message from the log.
bool is_tray_embedding_noise(std::string_view domain, std::string_view message);

}  // namespace kestro::framework::tray
