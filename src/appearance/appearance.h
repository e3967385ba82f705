// Appearance, stealth and the taskbar: turns the theme preference (`application.theme`), stealth
// mode (`application.stealthMode`) and the workspace pin (`rezadovi.workspacePinned`) of the
// settings document into the state of the windows.
//
// On this desktop stealth mode has two halves, one of which exists: the windows leave the taskbar
// and the pager (and come back when it is turned off). Leaving windows out of screen capture and
// screen sharing has no equivalent on X11 or Wayland: the content-protection step succeeds without
// doing anything, and nothing here reports a window as protected. The application icon is the one
// the taskbar and the window switchers show.
//
// Every operation that touches windows runs on the main thread; work that must run there is
// queued with the application's main queue and runs in the order it was queued.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "framework/window.h"
#include "src/host/desktop.h"
#include "src/settings/focus_mode_settings.h"
#include "src/settings/settings_document.h"
#include "src/settings/settings_storage.h"

namespace kestro::app {

// The operation under which failed launch steps are reported (report_launch_appearance).
inline constexpr std::string_view kLaunchAppearanceOperation = "launch_appearance";
// The program stops with this text when its compiled-in icons do not decode.
inline constexpr std::string_view kIconsMustBePngs = "Kestro's application icons must be valid PNGs";
// The taskbar functions stop the program with these texts when called off the main thread. The
// texts are the assertions' fixed wording on every platform, so they keep their original words.
inline constexpr std::string_view kTaskbarHintsOffMainThread = "Activation policy must change on the main thread";
inline constexpr std::string_view kTaskbarIconOffMainThread = "Dock icons must be updated on the main thread";

// Background of the About window and its webview for the resolved theme.
inline constexpr framework::Rgba kAboutDarkBackground{30, 30, 30, 255};
inline constexpr framework::Rgba kAboutLightBackground{255, 255, 255, 255};

// The taskbar entry of the application's windows and their icon. Main thread only: a call
// elsewhere stops the program (kTaskbarHintsOffMainThread, kTaskbarIconOffMainThread).
class Taskbar {
 public:
  virtual ~Taskbar() = default;
  // Hidden (stealth) keeps every window of the application off the taskbar and the pager;
  // otherwise they are listed. Nothing happens when the requested state is already in force.
  virtual void set_hidden(host::Desktop& desktop, bool hidden) = 0;
  // Decodes both images on the first successful call (false, and nothing kept, when either does not
  // decode), then gives the windows the icon of the current appearance and keeps following it.
  virtual bool set_icon(host::Desktop& desktop, std::string_view light_png, std::string_view dark_png) = 0;
};

// The desktop's taskbar, from the native layer: the skip-taskbar and skip-pager hints of every
// top-level window and the window icon.
std::shared_ptr<Taskbar> make_desktop_taskbar();

// The taskbar the appearance operations use: the desktop's until another one is installed. Owned
// by the windows component and shared through AppearanceContext. Any thread.
class TaskbarSlot {
 public:
  std::shared_ptr<Taskbar> get() const;
  // Installs `taskbar` and returns the one it replaces.
  std::shared_ptr<Taskbar> set(std::shared_ptr<Taskbar> taskbar);

 private:
  mutable ThreadMutex mutex_;
  std::shared_ptr<Taskbar> taskbar_ KESTRO_GUARDED_BY(mutex_) = make_desktop_taskbar();
};


// What appearance works with: the desktop, the settings file's owner, Focus Mode and the taskbar.
struct AppearanceContext {
  std::shared_ptr<host::Desktop> desktop;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<settings::FocusModeState> focus_mode;
  std::shared_ptr<TaskbarSlot> taskbar;
};

// "system": the preference of a document that lacks `application.theme`.
std::string_view default_theme_preference();

// The preference resolved to dark (true) or light. "dark" and "light" resolve without asking the
// system; any other preference follows the appearance the application's windows show, which only
// the main thread can ask: elsewhere, and whenever nothing answers, the result is dark.
bool resolved_application_theme(host::Desktop& desktop, std::string_view preference);

// Main thread. Sets the application-wide theme override ("dark", "light", or none for any other
// preference), sets content protection of every window (a no-op here, see above), queues the
// taskbar and pager hints of stealth mode and, with `restore_icon` and stealth off,
// restores the application icon. Fails with the error of a queue that is closed.
Status apply_native_application_settings(host::Desktop& desktop, std::shared_ptr<TaskbarSlot> taskbar,
                                         const settings::ApplicationSettings& application, bool restore_icon);

// Queues on the main thread the setting of the light or dark application icon, which follows the
// system appearance from then on. Fails only when it cannot be queued.
Status restore_taskbar_icon(host::Desktop& desktop, std::shared_ptr<TaskbarSlot> taskbar);

// Main thread. The chrome of "main" (the Focus Mode surface while Focus Mode is on, otherwise the
// workspace chrome for the theme) and its keep-above state from `rezadovi.workspacePinned`, then the
// backdrop of "settings". Missing windows are skipped; the first failure is returned.
Status refresh_theme_surfaces(host::Desktop& desktop, const settings::FocusModeState& focus_mode,
                              const settings::SettingsState& settings, bool dark);

// Main thread. The background of the About window: the rounded panel behind its clear webview, in
// kAboutDarkBackground or kAboutLightBackground; no About window is no error.
Status apply_resolved_window_backgrounds(host::Desktop& desktop, bool dark);

// The stored stealth mode: false when the settings file is missing or cannot be read. Never fails,
// never writes.
bool stored_content_protection_enabled(settings::SettingsStore& settings);

// Main thread. Under the SettingsStore lock: reads the document (missing: the defaults), flips
// `application.stealthMode`, writes it, applies the native settings with the icon restored, and
// advances the revision and emits "settings-changed" with the new snapshot. Once the file is
// written the revision advances and the event goes out even when applying the native settings
// failed, so that the windows never disagree with the file; that failure is then returned. Returns
// the new stealth value.
Result<bool> toggle_stealth_mode(const AppearanceContext& context);

// Reports a failed launch step ("application_settings", "workspace_profile",
// "workspace_maximize") as an error under kLaunchAppearanceOperation with {"step": step}.
void report_launch_appearance(std::string_view step, const Status& result);

// The compiled-in application icon as PNG bytes, for the light and the dark system appearance.
const std::string& light_application_icon_png();
const std::string& dark_application_icon_png();

}  // namespace kestro::app
