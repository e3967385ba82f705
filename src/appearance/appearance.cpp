#include "src/appearance/appearance.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/core/thread_mutex.h"
#include "base/json/json.h"
#include "framework/main_thread.h"
#include "native/kestro_native.h"
#include "src/appconfig/app_config.h"
#include "src/names/names.h"
#include "framework/image.h"
#include "src/settings/errors.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/appearance/window_chrome.h"

namespace kestro::app {
namespace {

using names::kAboutWindow;
using names::kMainWindow;
using names::kSettingsWindow;

[[noreturn]] void stop_program(std::string_view text) {
  std::fprintf(stderr, "kestro: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::exit(host::kFatalExitCode);
}

// The compiled-in window icon, encoded as PNG.
std::string encode_application_icon() {
  const appconfig::WindowIcon icon = appconfig::default_window_icon();
  auto png = framework::encode_png(icon.rgba, icon.width, icon.height);
  return png.ok() ? std::move(png).value() : std::string();
}

// The native layer's taskbar policy and window icon, which cover every top-level window of the
// process (dialogs and windows created later included).
class DesktopTaskbar final : public Taskbar {
 public:
  void set_hidden(host::Desktop&, bool hidden) override {
    framework::assert_main_thread(kTaskbarHintsOffMainThread.data());
    kestro_set_hidden_from_taskbar(hidden);
  }

  bool set_icon(host::Desktop&, std::string_view light_png, std::string_view dark_png) override {
    framework::assert_main_thread(kTaskbarIconOffMainThread.data());
    return kestro_set_taskbar_icon(reinterpret_cast<const unsigned char*>(light_png.data()), light_png.size(),
                                   reinterpret_cast<const unsigned char*>(dark_png.data()), dark_png.size());
  }
};

}  // namespace

std::string_view default_theme_preference() { return "system"; }

bool resolved_application_theme(host::Desktop& desktop, std::string_view preference) {
  if (preference == "dark") return true;
  if (preference == "light") return false;
  if (auto dark = window_chrome::effective_appearance_is_dark(desktop)) return *dark;
  // Only the main thread can ask the window "main" for its theme: nothing else answers here.
  return true;
}

Status apply_native_application_settings(host::Desktop& desktop, std::shared_ptr<TaskbarSlot> taskbar,
                                         const settings::ApplicationSettings& application, bool restore_icon) {
  if (application.theme == "dark") {
    desktop.set_theme(framework::Theme::kDark);
  } else if (application.theme == "light") {
    desktop.set_theme(framework::Theme::kLight);
  } else {
    desktop.set_theme(std::nullopt);
  }
  // Content protection: no window of this desktop can be kept out of screen capture, so there is
  // nothing to set on any of them and no window reports itself as protected.
  const bool stealth = application.stealth_mode.value_or(false);
  KESTRO_TRY(desktop.post_to_main(
      [desktop = &desktop, taskbar, stealth] { taskbar->get()->set_hidden(*desktop, stealth); }));
  if (restore_icon && !stealth) return restore_taskbar_icon(desktop, std::move(taskbar));
  return {};
}

Status restore_taskbar_icon(host::Desktop& desktop, std::shared_ptr<TaskbarSlot> taskbar) {
  return desktop.post_to_main([desktop = &desktop, taskbar = std::move(taskbar)] {
    if (!taskbar->get()->set_icon(*desktop, light_application_icon_png(), dark_application_icon_png())) {
      stop_program(kIconsMustBePngs);
    }
  });
}

Status refresh_theme_surfaces(host::Desktop& desktop, const settings::FocusModeState& focus_mode,
                              const settings::SettingsState& settings, bool dark) {
  if (auto main = desktop.window(kMainWindow)) {
    if (focus_mode.active()) {
      KESTRO_TRY(window_chrome::configure_focus_surface(*main, focus_mode.blur()));
    } else {
      KESTRO_TRY(window_chrome::configure_workspace(*main, !dark));
    }
    KESTRO_TRY(main->set_keep_above(settings.workspace_layout.workspace_pinned));
  }
  if (auto settings_window = desktop.window(kSettingsWindow)) {
    KESTRO_TRY(window_chrome::apply_auxiliary_glass(*settings_window, !dark));
  }
  return {};
}

Status apply_resolved_window_backgrounds(host::Desktop& desktop, bool dark) {
  auto about = desktop.window(kAboutWindow);
  if (!about) return {};
  // The colour fills the window's rounded panel, behind a clear webview.
  return window_chrome::apply_auxiliary_panel(*about, dark ? kAboutDarkBackground : kAboutLightBackground);
}

bool stored_content_protection_enabled(settings::SettingsStore& settings) {
  auto stored = settings.read();
  return stored.ok() && stored->has_value() && (*stored)->application.stealth_mode.value_or(false);
}

Result<bool> toggle_stealth_mode(const AppearanceContext& context) {
  bool stealth = false;
  auto flip = [&stealth](settings::SettingsState& document) -> Status {
    stealth = !document.application.stealth_mode.value_or(false);
    document.application.stealth_mode = stealth;
    return {};
  };
  // Once the file is written the event goes out even when the windows could not follow, so that
  // they never disagree with the file; that failure is returned afterwards.
  Status native;
  auto notify = [&context, &native](const settings::SettingsStore::Update& update) -> Status {
    native = apply_native_application_settings(*context.desktop, context.taskbar, update.document.application, true);
    return context.desktop->emit(settings::kSettingsChangedEvent,
                                 json::to_value(settings::SettingsSnapshot::of(update.document, update.revision)));
  };
  KESTRO_TRY(context.settings->update(flip, notify));
  KESTRO_TRY(std::move(native));
  return stealth;
}

void report_launch_appearance(std::string_view step, const Status& result) {
  if (result.ok()) return;
  telemetry::report(kLaunchAppearanceOperation, result.error(), json::Value{{"step", step}});
}

const std::string& light_application_icon_png() {
  static const auto* png = new std::string(encode_application_icon());
  return *png;
}

// One drawing serves both appearances until the dark variant is drawn.
const std::string& dark_application_icon_png() { return light_application_icon_png(); }

std::shared_ptr<Taskbar> make_desktop_taskbar() { return std::make_shared<DesktopTaskbar>(); }

std::shared_ptr<Taskbar> TaskbarSlot::get() const {
  ThreadLock lock(mutex_);
  return taskbar_;
}

std::shared_ptr<Taskbar> TaskbarSlot::set(std::shared_ptr<Taskbar> replacement) {
  ThreadLock lock(mutex_);
  return std::exchange(taskbar_, std::move(replacement));
}

}  // namespace kestro::app
