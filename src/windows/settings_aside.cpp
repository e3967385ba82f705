/*
 * Moves Settings out of the upgrade dialog's way and back, driven by one guarded record in the
 * window flows. step_aside and present write down what happened, dialog_closed turns that into a
 * decision and clears it, and the creation marks tell a loading window from an absent one. Each
 * decision is taken inside a change on the record, and the window is touched only after the change
 * has returned. Showing goes through show, which also ties Settings to the workspace.
 */
#include "src/windows/settings_aside.h"

#include <memory>
#include <string>
#include <utility>

#include "src/appearance/window_chrome.h"
#include "src/telemetry/reporting.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/errors.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows::settings_aside {
namespace {

enum class Show { kNothing, kWithFocus, kWithoutFocus };

// A missing window counts as success, so closing the dialog after Settings was destroyed is not an
// error.
Status show_as(const WindowsContext& context, const std::shared_ptr<framework::Window>& settings, Show how) {
  if (how == Show::kNothing || !settings) return {};
  return show(context, *settings, how == Show::kWithFocus);
}

}  // namespace

State current(const WindowsContext& context) { return context.flows->settings_aside.read(); }

Status step_aside(const WindowsContext& context, bool from_settings) {
  auto settings = context.desktop().window(kSettingsWindow);
  bool visible = false;
  // A failed query returns here, before the record has changed.
  if (settings) visible = KESTRO_TRY(settings->is_visible());
  context.flows->settings_aside.change([&](State& state) {
    if (visible) {
      state.phase = Phase::kHiddenForDialog;
      // Only an idle phase moves to loading, so a second call cannot overwrite kHiddenForDialog,
      // which still has to bring the window back.
      state.from_settings = from_settings;
    } else if (state.creating && state.phase == Phase::kIdle) {
      state.phase = Phase::kDialogWhileLoading;
    }
  });
  if (!visible) return {};
  Status hidden = settings->hide();
  // The window did not hide, so the phase must not stay kHiddenForDialog: dialog_closed would then
  // bring forward a window that never left.
  if (!hidden.ok()) context.flows->settings_aside.change([](State& state) { state.phase = Phase::kIdle; });
  return hidden;
}

Status dialog_closed(const WindowsContext& context, bool restore) {
  auto settings = context.desktop().window(kSettingsWindow);
  // The phase is read and cleared in one change, so a second close finds kIdle and shows nothing.
  const Show how = context.flows->settings_aside.change([](State& state) {
    const Phase phase = state.phase;
    state.phase = Phase::kIdle;
    if (phase == Phase::kHiddenForDialog) return state.from_settings ? Show::kWithFocus : Show::kWithoutFocus;
    if (phase == Phase::kDialogWhileLoading) {
      // Taking the flag also clears it, so the next dialog does not inherit this render.
      const bool rendered = std::exchange(state.rendered_during_dialog, false);
      // If the page has not rendered yet, nothing is shown now; the phase is idle again, so
      // present shows the window itself later.
      return rendered ? Show::kWithFocus : Show::kNothing;
    }
    return Show::kNothing;
  });
  // Tested after the change, so the record is cleared even when nothing is to come back.
  if (!restore) return {};
  return show_as(context, settings, how);
}

Status present(const WindowsContext& context, framework::Window& settings) {
  const bool held_back = context.flows->settings_aside.change([](State& state) {
    state.creating = false;
    if (state.phase != Phase::kDialogWhileLoading) return false;
    state.rendered_during_dialog = true;
    return true;
  });
  if (held_back) return {};
  return show(context, settings, true);
}

void opened_by_user(const WindowsContext& context) {
  context.flows->settings_aside.change([](State& state) {
    // creating is left alone: a page still loading must stay recognisable to a later step_aside.
    state.phase = Phase::kIdle;
    state.rendered_during_dialog = false;
  });
}

void mark_creating(const WindowsContext& context) {
  context.flows->settings_aside.change([](State& state) { state.creating = true; });
}

void clear_creating(const WindowsContext& context) {
  context.flows->settings_aside.change([](State& state) { state.creating = false; });
}

void reset(const WindowsContext& context) {
  context.flows->settings_aside.change([](State& state) { state = State{}; });
}

void destroyed(const WindowsContext& context) { reset(context); }

Status show(const WindowsContext& context, framework::Window& settings, bool activate) {
  // The tasks below run later, when the window may be gone, so they carry its label and look it up
  // again instead of keeping the reference.
  const std::string label = settings.label();
  if (activate) {
    KESTRO_TRY(activate_auxiliary_window(settings));
  } else {
    KESTRO_TRY(context.desktop().post_to_main([desktop = context.appearance.desktop, label] {
      auto window = desktop->window(label);
      const Status shown = window ? app::window_chrome::order_front_without_focus(*window)
                                  : Status(Err(std::string(framework::kWindowDestroyed)));
      if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowSettings) + shown.error());
    }));
  }
  // Tied to the workspace: kept above it and moving with it. Without a workspace it is shown alone.
  if (!context.desktop().window(kWorkspaceWindow)) return {};
  // Both windows are looked up afresh; if either has gone there is nothing to tie, and the task
  // ends without logging.
  return context.desktop().post_to_main([desktop = context.appearance.desktop, label] {
    auto workspace = desktop->window(kWorkspaceWindow);
    auto window = desktop->window(label);
    if (!workspace || !window) return;
    if (Status kept = app::window_chrome::keep_above(*workspace, *window); !kept.ok()) {
      telemetry::log_error(std::string(kCouldNotKeepSettingsAbove) + kept.error());
    }
  });
}

}  // namespace kestro::windows::settings_aside
