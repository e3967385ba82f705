/*
 * Applies the theme, stealth mode, window pin and application icon to GTK windows. The theme is
 * set on the application directly, while taskbar hints and icons are posted to the main thread,
 * where the shared taskbar object asserts that it runs. Flipping stealth mode holds the settings
 * store's lock while it reads, writes, applies and announces the new document. The taskbar sits in
 * a process-wide slot whose mutex guards only the pointer, so GTK work happens after the lock is
 * released.
 */
#include "src/appearance.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "framework/main_thread.h"
#include "src/appconfig/app_config.h"
#include "src/app_paths.h"
#include "src/application.h"
#include "src/settings/errors.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/windows/focus_mode_settings.h"
#include "src/windows/window_chrome.h"

namespace kestro::app {
namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kSettingsWindow = "settings";
constexpr std::string_view kAboutWindow = "about";

[[noreturn]] void stop_program(std::string_view text) {
  // The length is passed as the precision because a string_view need not end in a null character.
  std::fprintf(stderr, "kestro: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::exit(kFatalExitCode);
}

// The compiled-in window icon, encoded as PNG.
std::string encode_application_icon() {
  const appconfig::WindowIcon icon = appconfig::default_window_icon();
  // The pixbuf borrows the pixels without copying them and gets no function to free them, so
  // `icon` must outlive the unref below. The row stride is four bytes a pixel: an icon 32 pixels
  // wide has rows of 128 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  if (!pixbuf) return {};
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    png.assign(buffer, size);
    g_free(buffer);
  }
  g_object_unref(pixbuf);
  return png;
}

// Returns a reference the caller must release, or null when the bytes do not decode.
GdkPixbuf* decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* image = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr);
  // Closing comes first in the condition so that the loader is closed even after a failed write.
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    // The image belongs to the loader; the extra reference keeps it alive once the loader is
    // released.
    if (image) g_object_ref(image);
  }
  g_object_unref(loader);
  return image;
}

// Must be owned by a shared_ptr: the signal handlers reach the object through weak_from_this(),
// and with an empty weak pointer the icon would stop following the appearance.
class GtkTaskbar final : public Taskbar, public std::enable_shared_from_this<GtkTaskbar> {
 public:
  ~GtkTaskbar() override {
    // The handlers receive a raw pointer to `follow_`, so they are disconnected before the members
    // are destroyed.
    if (GtkSettings* settings = gtk_settings_get_default()) {
      for (gulong handler : handlers_) g_signal_handler_disconnect(settings, handler);
    }
    if (light_) g_object_unref(light_);
    if (dark_) g_object_unref(dark_);
  }

  void set_stealth_activation_policy(framework::App& app, bool stealth) override {
    framework::assert_main_thread(kActivationPolicyOffMainThread.data());
    // `stealth_` is empty at first, so the first call goes through even for false; after that only
    // a change does.
    if (stealth_ == stealth) return;
    stealth_ = stealth;
    for (const auto& window : app.windows()) {
      auto* native = static_cast<GtkWindow*>(window->native_window());
      if (!native) continue;
      gtk_window_set_skip_taskbar_hint(native, stealth ? TRUE : FALSE);
      gtk_window_set_skip_pager_hint(native, stealth ? TRUE : FALSE);
    }
  }

  bool restore_dock_icon(framework::App& app, std::string_view light_png, std::string_view dark_png) override {
    framework::assert_main_thread(kDockIconOffMainThread.data());
    // The images are decoded once: later calls ignore their arguments and reuse the stored pair.
    // Testing one pointer is enough because both are set together.
    if (!light_) {
      GdkPixbuf* light = decode_png(light_png);
      GdkPixbuf* dark = decode_png(dark_png);
      // Both or neither: if one image fails, the other is released and nothing is stored, so a
      // later call tries again.
      if (!light || !dark) {
        if (light) g_object_unref(light);
        if (dark) g_object_unref(dark);
        return false;
      }
      light_ = light;
      dark_ = dark;
      // Reached once per object, which keeps the signals from being connected twice.
      follow_system_appearance(app);
    }
    apply_icon(app);
    return true;
  }

 private:
  void apply_icon(framework::App& app) {
    GdkPixbuf* icon = app.theme() == framework::Theme::kDark ? dark_ : light_;
    // The default covers windows without an icon of their own, including later ones; the loop
    // covers those already open.
    gtk_window_set_default_icon(icon);
    for (const auto& window : app.windows()) {
      if (auto* native = static_cast<GtkWindow*>(window->native_window())) gtk_window_set_icon(native, icon);
    }
  }

  // The icon follows later changes of the desktop's light or dark appearance by itself.
  void follow_system_appearance(framework::App& app) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // Allocated on the heap so that its address stays fixed for the handlers, with weak pointers
    // so that they keep neither object alive.
    follow_ = std::make_unique<Follow>(Follow{weak_from_this(), app.weak_from_this()});
    for (const char* signal : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
      handlers_.push_back(
          g_signal_connect(settings, signal, G_CALLBACK(&GtkTaskbar::on_appearance_changed), follow_.get()));
    }
  }

  struct Follow {
    std::weak_ptr<GtkTaskbar> taskbar;
    std::weak_ptr<framework::App> app;
  };

  static void on_appearance_changed(GObject*, GParamSpec*, gpointer data) {
    auto* follow = static_cast<Follow*>(data);
    auto app = follow->app.lock();
    if (!app) return;
    // Let the theme settle (the framework hears the same notification) before choosing.
    (void)app->post_to_main([taskbar = follow->taskbar, weak = follow->app] {
      // Either object may have gone while the task was queued, so both are locked again here.
      auto live = weak.lock();
      auto self = taskbar.lock();
      if (live && self) self->apply_icon(*live);
    });
  }

  std::optional<bool> stealth_;
  GdkPixbuf* light_ = nullptr;
  GdkPixbuf* dark_ = nullptr;
  std::unique_ptr<Follow> follow_;
  std::vector<gulong> handlers_;
};

struct TaskbarSlot {
  std::mutex mutex;  // guards taskbar
  std::shared_ptr<Taskbar> taskbar;
};

TaskbarSlot& taskbar_slot() {
  // Never deleted, so code still running during static destruction at exit finds a valid mutex.
  static auto* slot = new TaskbarSlot();
  return *slot;
}

// The document in the settings file, or the defaults when there is none or it cannot be read.
settings::SettingsState stored_settings_or_defaults(framework::App& app) {
  auto directory = app_data_directory(app.config().identifier);
  if (!directory.ok()) return {};
  auto stored = settings::read_settings_state(*directory);
  if (!stored.ok() || !stored->has_value()) return {};
  return std::move(**stored);
}

}  // namespace

std::string_view default_theme_preference() { return "system"; }

// An explicit "dark" or "light" wins; "system" and any unknown text fall through to the windows'
// effective appearance.
bool resolved_application_theme(framework::App& app, std::string_view preference) {
  if (preference == "dark") return true;
  if (preference == "light") return false;
  if (auto dark = windows::window_chrome::effective_appearance_is_dark(app)) return *dark;
  // Only the main thread can ask the window "main" for its theme: nothing else answers here.
  return true;
}

Status apply_native_application_settings_with_dock(framework::App& app,
                                                   const settings::ApplicationSettings& application,
                                                   bool restore_dock) {
  if (application.theme == "dark") {
    app.set_theme(framework::Theme::kDark);
  } else if (application.theme == "light") {
    app.set_theme(framework::Theme::kLight);
  } else {
    // No override: the application goes back to following the system.
    app.set_theme(std::nullopt);
  }
  // Content protection: no window of this desktop can be kept out of screen capture, so there is
  // nothing to set on any of them and no window reports itself as protected.
  const bool stealth = application.stealth_mode.value_or(false);
  auto self = app.shared_from_this();
  // The task holds a shared pointer, which keeps the application alive until it has run. If
  // queueing fails, the error returns here with the theme already changed.
  KESTRO_TRY(app.post_to_main([self, stealth] { taskbar()->set_stealth_activation_policy(*self, stealth); }));
  if (restore_dock && !stealth) return restore_dock_icon(app);
  return {};
}

// The returned status only tells whether the task was queued; a decoding failure shows up later,
// inside the task, and ends the program.
Status restore_dock_icon(framework::App& app) {
  auto self = app.shared_from_this();
  return app.post_to_main([self] {
    if (!taskbar()->restore_dock_icon(*self, light_application_icon_png(), dark_application_icon_png())) {
      stop_program(kIconsMustBePngs);
    }
  });
}

Status refresh_macos_theme_surfaces(framework::App& app, const settings::SettingsState& settings, bool dark) {
  if (auto main = app.get_window(kMainWindow)) {
    // Focus Mode's surface takes the place of the workspace chrome, so `dark` does not affect
    // "main" while it is active.
    if (windows::focus_mode::ACTIVE.load()) {
      KESTRO_TRY(windows::window_chrome::configure_focus_surface(*main, windows::focus_mode::BLUR.load()));
    } else {
      KESTRO_TRY(windows::window_chrome::configure_workspace(*main, !dark));
    }
    KESTRO_TRY(main->set_keep_above(settings.rezadovi.workspace_pinned));
  }
  if (auto settings_window = app.get_window(kSettingsWindow)) {
    KESTRO_TRY(windows::window_chrome::apply_auxiliary_glass(*settings_window, !dark));
  }
  return {};
}

Status apply_resolved_window_backgrounds(framework::App& app, bool dark) {
  auto about = app.get_window(kAboutWindow);
  if (!about) return {};
  // The framework gives the window and its webview the same background.
  return about->set_background_color(dark ? kAboutDarkBackground : kAboutLightBackground);
}

bool stored_content_protection_enabled(framework::App& app) {
  return stored_settings_or_defaults(app).application.stealth_mode.value_or(false);
}

Result<bool> toggle_stealth_mode(framework::App& app) {
  auto& store = app.state<settings::SettingsStore>();
  const auto directory = KESTRO_TRY(app_data_directory(app.config().identifier));
  // Held to the end, so two toggles cannot both read the same old value: starting from off, they
  // give on and then off.
  auto lock = store.lock();
  // A read error returns here, so an unreadable file is not overwritten with defaults; only a
  // missing document starts from them.
  auto stored = KESTRO_TRY(settings::read_settings_state(directory));
  settings::SettingsState document = stored ? std::move(*stored) : settings::SettingsState{};
  const bool stealth = !document.application.stealth_mode.value_or(false);
  document.application.stealth_mode = stealth;
  KESTRO_TRY(settings::write_settings_state(directory, document));
  // The status is kept rather than returned at once: the file is already written, so the revision
  // must still advance and the event still go out.
  const Status native = apply_native_application_settings_with_dock(app, document.application, true);
  const std::uint64_t revision = lock.advance();
  const Status emitted = app.emit(std::string(settings::kSettingsChangedEvent),
                                  json::to_value(settings::SettingsSnapshot::of(document, revision)));
  // When both steps failed, the native error is the one reported.
  if (!native.ok()) return Err(native.error());
  if (!emitted.ok()) return Err(emitted.error());
  return stealth;
}

void report_launch_appearance(std::string_view step, const Status& result) {
  if (result.ok()) return;
  telemetry::report(kLaunchAppearanceOperation, result.error(), telemetry::Json{{"step", step}});
}

const std::string& light_application_icon_png() {
  // Encoded on first use and never freed, so the returned reference stays valid for the life of
  // the process.
  static const auto* png = new std::string(encode_application_icon());
  return *png;
}

// One drawing serves both appearances until the dark variant is drawn.
const std::string& dark_application_icon_png() { return light_application_icon_png(); }

std::shared_ptr<Taskbar> make_gtk_taskbar() { return std::make_shared<GtkTaskbar>(); }

std::shared_ptr<Taskbar> taskbar() {
  TaskbarSlot& slot = taskbar_slot();
  std::lock_guard lock(slot.mutex);
  // Created on first use, unless a replacement was installed earlier. The caller gets its own
  // shared pointer, so a later swap cannot destroy the object in use.
  if (!slot.taskbar) slot.taskbar = make_gtk_taskbar();
  return slot.taskbar;
}

// Returns the previous taskbar, which is null if none was created yet. Installing null makes the
// next taskbar() call build a GTK one.
std::shared_ptr<Taskbar> set_taskbar(std::shared_ptr<Taskbar> replacement) {
  TaskbarSlot& slot = taskbar_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.taskbar, std::move(replacement));
}

}  // namespace kestro::app
