// The menu-bar icon through Ayatana AppIndicator. The indicator exports a GtkMenu over D-Bus to
// the desktop's status-notifier host (or falls back to an X11 tray icon when there is none). It
// takes its image from a file, so each image is written to a PNG in the application's private
// runtime folder (or a private temporary folder) under a new name, which makes the host reload it.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <fstream>

#include "base/core/os_error.h"
#include "framework/addons/errors.h"
#include "framework/addons/process.h"
#include "framework/addons/tray.h"
#include "framework/main_thread.h"

namespace kestro::framework::tray {
namespace {

constexpr const char* kOffMainThread = "tray icons must be changed on the main thread";

// A GtkMenu built from a Menu; stops following the items' changes when dropped.
class RealisedMenu {
 public:
  RealisedMenu(App& app, const Menu& menu, const std::shared_ptr<MenuEventHandler>& on_event)
      : app_(app), on_event_(on_event) {
    menu_ = build(menu);
    g_object_ref_sink(menu_);
  }

  ~RealisedMenu() {
    for (auto& [item, token] : observations_) item->unobserve(token);
    for (auto& slot : slots_) slot->widget = nullptr;
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }

  GtkMenu* menu() const { return menu_; }

 private:
  struct Activation {
    App* app;
    std::shared_ptr<MenuEventHandler> handler;
    std::string id;
  };

  GtkMenu* build(const Menu& menu) {
    GtkWidget* shell = gtk_menu_new();
    for (const MenuEntry& entry : menu.entries()) {
      GtkWidget* widget = nullptr;
      switch (entry.kind) {
        case MenuEntry::Kind::kSeparator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuEntry::Kind::kSubmenu:
          widget = gtk_menu_item_new_with_label(entry.text.c_str());
          if (entry.submenu)
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build(*entry.submenu)));
          break;
        case MenuEntry::Kind::kItem:
          widget = item_widget(entry.item);
          break;
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return GTK_MENU(shell);
  }

  GtkWidget* item_widget(const std::shared_ptr<MenuItem>& item) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item->text().c_str());
    gtk_widget_set_sensitive(widget, item->enabled());
    auto* activation = new Activation{&app_, on_event_, item->id()};
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* a = static_cast<Activation*>(data);
          if (a->handler && *a->handler) (*a->handler)(*a->app, a->id);
        }),
        activation, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
        GConnectFlags(0));
    // Item changes reach the widget on the main thread, through a slot that this menu clears
    // before the widget goes away; the widget then shows the item as it is at that moment.
    auto slot = std::make_shared<Slot>(Slot{widget});
    slots_.push_back(slot);
    std::weak_ptr<Slot> weak_slot = slot;
    std::weak_ptr<MenuItem> weak_item = item;
    const std::uint64_t token = item->observe([weak_slot, weak_item](const MenuItem&) {
      // At once on the main thread, else on the main loop's next turn. The task holds nothing of
      // the application, so a change after the end of the loop touches nothing.
      auto apply = [weak_slot, weak_item] {
        auto target = weak_slot.lock();
        auto source = weak_item.lock();
        if (!target || !target->widget || !source) return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(target->widget), source->text().c_str());
        gtk_widget_set_sensitive(target->widget, source->enabled());
      };
      if (is_main_thread()) {
        apply();
        return;
      }
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(apply),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
    observations_.emplace_back(item, token);
    return widget;
  }

  struct Slot {
    GtkWidget* widget;
  };

  App& app_;
  std::shared_ptr<MenuEventHandler> on_event_;
  GtkMenu* menu_ = nullptr;
  std::vector<std::pair<std::shared_ptr<MenuItem>, std::uint64_t>> observations_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

class IconFiles {
 public:
  explicit IconFiles(App& app) : identifier_(app.config().identifier) {}
  ~IconFiles() {
    if (!made_dir_.empty()) (void)::rmdir(made_dir_.c_str());
  }

  Result<std::string> write(const std::string& icon_id, std::string_view png) {
    KESTRO_TRY(ensure_dir());
    static std::atomic<std::uint64_t> counter{0};
    const std::string path = dir_ + "/" + sanitized(icon_id) + "-" + std::to_string(++counter) + ".png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) return Err(path + ": " + last_os_error());
    return path;
  }

 private:
  static std::string sanitized(const std::string& id) {
    std::string out;
    for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out;
  }

  Status ensure_dir() {
    if (!dir_.empty()) return {};
    auto runtime = addons::private_runtime_dir(identifier_);
    if (runtime.ok()) {
      std::filesystem::path dir = *runtime / "tray";
      KESTRO_TRY(addons::ensure_private_dir(dir));
      dir_ = dir.string();
      return {};
    }
    // No runtime folder: a fresh private folder with an unpredictable name.
    gchar* made = g_dir_make_tmp("kestro-tray-XXXXXX", nullptr);
    if (!made) return Err(runtime.error());
    dir_ = made;
    made_dir_ = made;
    g_free(made);
    return {};
  }

  std::string identifier_;
  std::string dir_;
  std::string made_dir_;
};

// Where no status-notifier host runs, the indicator library falls back to an embedded tray icon,
// and embedding it makes the toolkit fail one of its own assertions, harmlessly, on every start
// (the same happens to a program that does nothing but show an indicator). That one message is
// dropped so that standard error stays readable; every other message goes on as before.
void drop_tray_embedding_noise(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (is_tray_embedding_noise(domain ? domain : "", message ? message : "")) return;
  g_log_default_handler(domain, level, message, data);
}

void install_tray_embedding_filter() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      drop_tray_embedding_noise, nullptr);
  });
}

class AppIndicatorIcon final : public TrayIcon {
 public:
  AppIndicatorIcon(App& app, std::shared_ptr<IconFiles> files, std::string image_path,
                   TrayIconOptions options)
      : app_(app),
        files_(std::move(files)),
        id_(std::move(options.id)),
        on_event_(std::make_shared<MenuEventHandler>(std::move(options.on_menu_event))),
        tooltip_(std::move(options.tooltip)),
        image_path_(std::move(image_path)) {
    install_tray_embedding_filter();
    indicator_ =
        app_indicator_new(id_.c_str(), image_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(indicator_, image_path_.c_str(), tooltip_.c_str());
    app_indicator_set_title(indicator_, tooltip_.c_str());
  }

  ~AppIndicatorIcon() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    realised_.reset();
    if (!image_path_.empty()) (void)::unlink(image_path_.c_str());
  }

  Status start(std::shared_ptr<Menu> menu) {
    KESTRO_TRY(set_menu(std::move(menu)));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  const std::string& id() const override { return id_; }
  std::shared_ptr<Menu> menu() const override { return menu_; }

  Status set_menu(std::shared_ptr<Menu> menu) override {
    assert_main_thread(kOffMainThread);
    if (!menu) return Err(std::string(addons::kTrayNoMenu));
    auto realised = std::make_unique<RealisedMenu>(app_, *menu, on_event_);
    app_indicator_set_menu(indicator_, realised->menu());
    realised_ = std::move(realised);
    menu_ = std::move(menu);
    return {};
  }

  Status set_tooltip(std::string tooltip) override {
    assert_main_thread(kOffMainThread);
    tooltip_ = std::move(tooltip);
    // Status-notifier hosts show the title where a tooltip would be.
    app_indicator_set_title(indicator_, tooltip_.c_str());
    if (!image_path_.empty()) app_indicator_set_icon_full(indicator_, image_path_.c_str(), tooltip_.c_str());
    return {};
  }

  Status set_icon(std::string png) override {
    assert_main_thread(kOffMainThread);
    if (!is_png(png)) return Err(std::string(addons::kTrayIconImageInvalid));
    const std::string path = KESTRO_TRY(files_->write(id_, png));
    app_indicator_set_icon_full(indicator_, path.c_str(), tooltip_.c_str());
    if (!image_path_.empty()) (void)::unlink(image_path_.c_str());
    image_path_ = path;
    return {};
  }

  void* native_menu() override { return realised_ ? realised_->menu() : nullptr; }

 private:
  App& app_;
  std::shared_ptr<IconFiles> files_;
  std::string id_;
  std::shared_ptr<MenuEventHandler> on_event_;
  std::string tooltip_;
  std::string image_path_;
  AppIndicator* indicator_ = nullptr;
  std::shared_ptr<Menu> menu_;
  std::unique_ptr<RealisedMenu> realised_;
};

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(App& app) : app_(app), files_(std::make_shared<IconFiles>(app)) {}

  Result<std::shared_ptr<TrayIcon>> create_icon(TrayIconOptions options) override {
    assert_main_thread(kOffMainThread);
    if (icons_.count(options.id)) return Err(std::string(addons::kTrayIconExists) + options.id);
    if (!options.menu) return Err(std::string(addons::kTrayNoMenu));
    if (!is_png(options.icon_png)) return Err(std::string(addons::kTrayIconImageInvalid));
    const std::string path = KESTRO_TRY(files_->write(options.id, options.icon_png));
    auto menu = std::move(options.menu);
    auto icon = std::make_shared<AppIndicatorIcon>(app_, files_, path, std::move(options));
    KESTRO_TRY(icon->start(std::move(menu)));
    icons_.emplace(icon->id(), icon);
    return std::shared_ptr<TrayIcon>(icon);
  }

  std::shared_ptr<TrayIcon> icon_by_id(std::string_view id) const override {
    assert_main_thread(kOffMainThread);
    const auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
  }

  void remove_icon(std::string_view id) override {
    assert_main_thread(kOffMainThread);
    const auto it = icons_.find(id);
    if (it != icons_.end()) icons_.erase(it);
  }

 private:
  App& app_;
  std::shared_ptr<IconFiles> files_;
  std::map<std::string, std::shared_ptr<AppIndicatorIcon>, std::less<>> icons_;
};

}  // namespace

bool is_tray_embedding_noise(std::string_view domain, std::string_view message) {
  return domain == "Gdk" &&
         message == "gdk_window_thaw_toplevel_updates: assertion 'window->update_and_descendants_freeze_count > 0' failed";
}

std::shared_ptr<Tray> make_appindicator_tray(App& app) { return std::make_shared<AppIndicatorTray>(app); }

}  // namespace kestro::framework::tray
