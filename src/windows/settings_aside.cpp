#include "src/windows/settings_aside.h"

#include <memory>
#include <mutex>
#include <string>

#include "src/appearance/window_chrome.h"
#include "src/telemetry/reporting.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/errors.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows::settings_aside {
namespace {

std::mutex state_mutex;  // guards state
State state;

enum class Show { kNothing, kWithFocus, kWithoutFocus };

Status show_as(const WindowsContext& context, const std::shared_ptr<framework::Window>& settings, Show how) {
  if (how == Show::kNothing || !settings) return {};
  return show(context, *settings, how == Show::kWithFocus);
}

}  // namespace

State current() {
  std::lock_guard lock(state_mutex);
  return state;
}

Status step_aside(const WindowsContext& context, bool from_settings) {
  auto settings = context.desktop().window(kSettingsWindow);
  bool visible = false;
  if (settings) visible = KESTRO_TRY(settings->is_visible());
  {
    std::lock_guard lock(state_mutex);
    if (visible) {
      state.phase = Phase::kHiddenForDialog;
      state.from_settings = from_settings;
    } else if (state.creating && state.phase == Phase::kIdle) {
      state.phase = Phase::kDialogWhileLoading;
    }
  }
  if (!visible) return {};
  Status hidden = settings->hide();
  if (!hidden.ok()) {
    std::lock_guard lock(state_mutex);
    state.phase = Phase::kIdle;
  }
  return hidden;
}

Status dialog_closed(const WindowsContext& context, bool restore) {
  auto settings = context.desktop().window(kSettingsWindow);
  Show how = Show::kNothing;
  {
    std::lock_guard lock(state_mutex);
    const Phase phase = state.phase;
    state.phase = Phase::kIdle;
    if (phase == Phase::kHiddenForDialog) {
      how = state.from_settings ? Show::kWithFocus : Show::kWithoutFocus;
    } else if (phase == Phase::kDialogWhileLoading) {
      const bool rendered = state.rendered_during_dialog;
      state.rendered_during_dialog = false;
      how = rendered ? Show::kWithFocus : Show::kNothing;
    }
  }
  if (!restore) return {};
  return show_as(context, settings, how);
}

Status present(const WindowsContext& context, framework::Window& settings) {
  {
    std::lock_guard lock(state_mutex);
    state.creating = false;
    if (state.phase == Phase::kDialogWhileLoading) {
      state.rendered_during_dialog = true;
      return {};
    }
  }
  return show(context, settings, true);
}

void opened_by_user() {
  std::lock_guard lock(state_mutex);
  state.phase = Phase::kIdle;
  state.rendered_during_dialog = false;
}

void mark_creating() {
  std::lock_guard lock(state_mutex);
  state.creating = true;
}

void clear_creating() {
  std::lock_guard lock(state_mutex);
  state.creating = false;
}

void reset() {
  std::lock_guard lock(state_mutex);
  state = State{};
}

void destroyed(const WindowsContext&) { reset(); }

Status show(const WindowsContext& context, framework::Window& settings, bool activate) {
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
