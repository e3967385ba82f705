/*
 * Turns the framework's run, window, page-load and second-launch callbacks into calls on the
 * shell, the window code and telemetry. The on_run_event and on_second_launch overloads without
 * hooks pass on the process-wide set from event_hooks(), so the branching stays the same when
 * other operations are put in its place. The default hooks keep no shell: they look it up through
 * the application each time they run. Leaving the program spans two events: the geometry is saved
 * when the exit is requested, and the shell stops at the exit itself.
 */
#include "src/shell/event_handlers.h"

#include <utility>

#include "src/shell/application.h"
#include "src/shell/shell.h"
#include "src/appearance/appearance.h"
#include "src/names/names.h"
#include "src/settings/settings_document.h"
#include "src/shell/setup.h"
#include "src/telemetry/startup_steps.h"
#include "src/telemetry/production.h"
#include "src/telemetry/reporting.h"
#include "src/windows/menu_bar.h"
#include "src/windows/settings_aside.h"
#include "src/windows/workspace_menus.h"
#include "src/windows/workspace_window.h"

namespace kestro::app {
namespace {

using names::kMainWindow;
using names::kSettingsWindow;

// The sentences passed here already end in ": ", so the error text is appended without a
// separator.
void log_failure(std::string_view sentence, const std::string& error) {
  telemetry::log_error(std::string(sentence) + error);
}

// Closing the window only hides it; the application keeps running.
void hide_instead_of_closing(framework::Window& window, framework::WindowEvent& event, std::string_view sentence) {
  // Refused before the hide is tried: if hiding fails, the window stays open instead of being
  // destroyed.
  event.prevent_close();
  const Status hidden = window.hide();
  if (!hidden.ok()) log_failure(sentence, hidden.error());
}

// The system theme changed while "main" is open: only a stored "system" preference follows it.
void follow_system_theme(framework::App& app, framework::Theme theme) {
  Shell& shell = shell_of(app);
  auto stored = shell.settings->read();
  // A failed read is logged, while an absent document ends the handler silently. Only past both
  // checks is the double dereference below valid.
  if (!stored.ok()) return log_failure(kCouldNotLoadThemeSettings, stored.error());
  if (!stored->has_value()) return;
  const settings::SettingsState& document = **stored;
  if (document.application.theme != "system") return;
  const bool dark = theme == framework::Theme::kDark;
  Status refreshed = apply_resolved_window_backgrounds(*shell.desktop, dark);
  // Runs only when the backgrounds were applied, so the one log line below carries the first error
  // of the two steps.
  if (refreshed.ok()) refreshed = refresh_theme_surfaces(*shell.desktop, *shell.focus_mode, document, dark);
  if (!refreshed.ok()) log_failure(kCouldNotRefreshTheme, refreshed.error());
}

// The event itself is not handed in, so nothing here can hold the exit back.
void exit_requested(framework::App& app, const EventHooks& hooks) {
  const Status saved = hooks.save_geometry_before_exit(app);
  if (!saved.ok()) log_failure(kCouldNotSaveGeometry, saved.error());
}

// Each step is bounded: the components by their exit bounds, the flush by 2 s. Last, the crash
// reporter is told that this is an orderly end, so that it ends with the program.
void exiting(framework::App& app, const EventHooks& hooks) {
  // The shell stops and the session ends ahead of the flush, so what either of them queues is
  // still covered by it; an earlier flush would miss that.
  hooks.stop_shell(app);
  hooks.end_reporting_session();
  (void)hooks.flush_reports();
  hooks.dismiss_crash_reporter();
}

}  // namespace

EventHooks::EventHooks()
    : restore_taskbar_icon([](framework::App& app) {
        Shell& shell = shell_of(app);
        // Unqualified, the name would find the member being initialised. Before "::" the lookup
        // passes over the parameter `app` and finds the namespace.
        return app::restore_taskbar_icon(*shell.desktop, shell.appearance().taskbar);
      }),
      save_geometry_before_exit([](framework::App& app) {
        return windows::window_geometry::save_before_exit(shell_of(app).windows());
      }),
      stop_shell([](framework::App& app) { shell_of(app).stop(); }),
      end_reporting_session([] { telemetry::production::end_session(); }),
      flush_reports([] { return telemetry::flush(); }),
      dismiss_crash_reporter([] { telemetry::dismiss_crash_reporter(); }),
      restore_workspace([](framework::App& app, std::string_view reason) {
        return windows::restore_workspace_window(shell_of(app).windows(), reason);
      }),
      settings_destroyed([](framework::App& app) { windows::settings_aside::destroyed(shell_of(app).windows()); }) {}

const EventHooks& event_hooks() {
  // Built on first use and never deleted, so the reference stays valid even while other statics
  // are being destroyed at exit.
  static const auto* hooks = new EventHooks();
  return *hooks;
}

// The later launch's arguments and working folder are dropped: only the fact that it happened
// counts.
void on_second_launch(framework::App& app, std::vector<std::string>, std::string) {
  on_second_launch(app, event_hooks());
}

void on_second_launch(framework::App& app, const EventHooks& hooks) {
  // The task may run after the application is gone, so it holds a weak pointer and does nothing
  // once that has expired. The hook is copied for the same reason: the task must not depend on
  // `hooks` still existing.
  std::weak_ptr<framework::App> weak = app.weak_from_this();
  const Status posted = app.post_to_main([weak, restore = hooks.restore_workspace] {
    auto live = weak.lock();
    if (!live) return;
    const Status restored = restore(*live, kSecondLaunchReason);
    if (!restored.ok()) log_failure(kCouldNotRestoreForSecondLaunch, restored.error());
  });
  if (!posted.ok()) log_failure(kCouldNotScheduleRestore, posted.error());
}

void on_page_load(framework::Window& window, const framework::PageLoad& load) {
  if (window.label() != kMainWindow) return;
  // Every phase other than kStarted is recorded as finished.
  telemetry::startup_step(load.phase == framework::PageLoadPhase::kStarted ? "workspace_page_load_started"
                                                                : "workspace_page_load_finished");
}

framework::WindowEventHandler window_event_handler(const Shell& shell) {
  // Keeps a copy of the shell's desktop and not the reference to the shell. The application is
  // looked up again for each event, so one handler serves both before and after the shell is
  // attached.
  return [desktop = shell.desktop](framework::Window& window, framework::WindowEvent& event) {
    if (auto app = desktop->app()) return on_window_event(*app, window, event, event_hooks());
    // Before start-up attached the application only closing can happen.
    if (event.kind != framework::WindowEventKind::kCloseRequested) return;
    if (window.label() == kMainWindow) hide_instead_of_closing(window, event, kCouldNotHideKestro);
    if (window.label() == kSettingsWindow) hide_instead_of_closing(window, event, kCouldNotHideSettings);
  };
}

void on_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event,
                     const EventHooks& hooks) {
  if (window.label() == kMainWindow) {
    if (event.kind == framework::WindowEventKind::kCloseRequested) {
      hide_instead_of_closing(window, event, kCouldNotHideKestro);
    } else if (event.kind == framework::WindowEventKind::kThemeChanged) {
      follow_system_theme(app, event.theme);
    } else if (event.kind == framework::WindowEventKind::kVisibilityChanged) {
      // The menus may not be registered with the application; the change of visibility is then
      // ignored.
      if (auto* menus = app.try_state<windows::WorkspaceMenus>()) windows::follow_workspace_visibility(*menus, event.visible);
    }
  } else if (window.label() == kSettingsWindow) {
    if (event.kind == framework::WindowEventKind::kCloseRequested) {
      hide_instead_of_closing(window, event, kCouldNotHideSettings);
    } else if (event.kind == framework::WindowEventKind::kDestroyed) {
      hooks.settings_destroyed(app);
    }
  }
}

void on_run_event(framework::App& app, framework::RunEvent& event) { on_run_event(app, event, event_hooks()); }

void on_run_event(framework::App& app, framework::RunEvent& event, const EventHooks& hooks) {
  switch (event.kind) {
    case framework::RunEventKind::kReady: {
      telemetry::startup_step("ready");
      // The step above is recorded first, so a stealth launch still counts as ready; only its
      // taskbar icon is left alone.
      if (auto* shell = app.try_state<Shell>(); shell && shell->launch->launched_in_stealth.load()) return;
      const Status restored = hooks.restore_taskbar_icon(app);
      if (!restored.ok()) log_failure(kCouldNotApplyTaskbarIcon, restored.error());
      return;
    }
    case framework::RunEventKind::kExitRequested:
      return exit_requested(app, hooks);
    case framework::RunEventKind::kExit:
      return exiting(app, hooks);
  }
}

}  // namespace kestro::app
