// The handlers start-up gives the framework for the life of the running application:
//
//  - on_run_event: "ready" (the start-up step, and the application icon unless the application
//    was launched in stealth mode); "exit requested" (the workspace's frame is saved; the exit is
//    never prevented); "exit" (the shell stopped in its exit order: the hang watchdog, the OCR
//    warm-up worker, the listen workers, then the other areas in reverse start order, each within
//    its exit bound, then the router's in-flight commands; then the reporting session ended and
//    queued reports flushed for at most 2 s);
//  - on_window_event: closing "main" or "settings" only hides it; a system theme change of "main"
//    re-applies the chrome while the stored theme is "system"; showing or hiding "main" sets the
//    menu bar's Show/Hide text; the end of "settings";
//  - on_page_load: the page-load steps of the workspace webview;
//  - on_second_launch: a later launch restores the workspace of this one.
//
// None of them fails towards the framework: each failure is logged with its fixed sentence, ": "
// and the error, and the handler goes on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace kestro::app {

inline constexpr std::string_view kCouldNotApplyTaskbarIcon =
    "Could not apply the system appearance to the taskbar icon: ";
inline constexpr std::string_view kCouldNotSaveGeometry = "Could not save window geometry before exit: ";
inline constexpr std::string_view kCouldNotHideKestro = "Could not hide Kestro: ";
inline constexpr std::string_view kCouldNotLoadThemeSettings = "Could not load Kestro theme settings: ";
inline constexpr std::string_view kCouldNotRefreshTheme = "Could not refresh Kestro for the system theme: ";
inline constexpr std::string_view kCouldNotHideSettings = "Could not hide Settings: ";
inline constexpr std::string_view kCouldNotScheduleRestore = "Could not schedule restoring the workspace: ";
inline constexpr std::string_view kCouldNotRestoreForSecondLaunch =
    "Could not restore the workspace for a second launch: ";

inline constexpr std::string_view kSecondLaunchReason = "second_launch";

// What the handlers reach beyond the application object. The defaults are the real operations;
// tests replace some of them.
struct EventHooks {
  std::function<Status(framework::App&)> restore_taskbar_icon;
  std::function<Status(framework::App&)> save_geometry_before_exit;
  std::function<void(framework::App&)> stop_shell;
  std::function<void()> end_reporting_session;
  std::function<bool()> flush_reports;
  std::function<void()> dismiss_crash_reporter;
  std::function<Status(framework::App&, std::string_view reason)> restore_workspace;
  std::function<void(framework::App&)> settings_destroyed;

  EventHooks();
};

// The hooks of the running application.
const EventHooks& event_hooks();


// On the single-instance add-on's thread: posts the restoring of the workspace to the main thread.
void on_second_launch(framework::App& app, std::vector<std::string> args, std::string cwd);
void on_second_launch(framework::App& app, const EventHooks& hooks);

void on_page_load(framework::Window& window, const framework::PageLoad& load);

class Shell;
// The window-event handler of `shell`'s application: it reaches the application through the
// shell's desktop once the shell is attached (before, a close request only hides the window).
framework::WindowEventHandler window_event_handler(const Shell& shell);
void on_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event,
                     const EventHooks& hooks);

void on_run_event(framework::App& app, framework::RunEvent& event);
void on_run_event(framework::App& app, framework::RunEvent& event, const EventHooks& hooks);

}  // namespace kestro::app
