#include "src/windows/workspace_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "src/appearance/appearance.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/startup_steps.h"
#include "src/appearance/window_chrome.h"

namespace kestro::windows {
namespace {

std::uint32_t physical(double points, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(points, 0.0) * scale));
}

}  // namespace

Status show_workspace_window(const WindowsContext& context) {
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  context.workspace->shown.store(true);
  KESTRO_TRY(window->show());
  return window->focus();
}

Status restore_workspace_window(const WindowsContext& context, std::string_view reason) {
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  const auto visible = window->is_visible();
  const auto minimized = window->is_minimized();
  if (!visible.ok() || !*visible || (minimized.ok() && *minimized)) {
    KESTRO_TRY(window->show());
    KESTRO_TRY(window->focus());
  }
  context.workspace->shown.store(true);
  return context.desktop().emit(kWorkspaceRestoredEvent, std::string(reason));
}

bool main_window_is_exposed(host::Desktop& desktop) {
  auto window = desktop.window(kWorkspaceWindow);
  if (!window) return false;
  auto visible = window->is_visible();
  return visible.ok() && *visible;
}

Status apply_workspace_window_profile(const WindowsContext& context, framework::Window& window,
                                      const settings::WorkspaceProfile& profile) {
  if (window.label() != kWorkspaceWindow) return Err(kGeometryBelongsToMain);
  KESTRO_TRY(window.set_min_size(framework::LogicalSize{kWorkspaceMinimumWidth, kWorkspaceMinimumHeight}));
  const bool dark =
      app::resolved_application_theme(context.desktop(), context.appearance.settings->snapshot().application.theme);
  KESTRO_TRY(app::window_chrome::configure_workspace(window, !dark));
  KESTRO_TRY(window.set_keep_above(profile.pinned));
  const double scale = window.scale_factor().ok() ? *window.scale_factor() : 1.0;
  if (profile.position_x && profile.position_y) {
    KESTRO_TRY(window.set_size({physical(profile.width, scale), physical(profile.height, scale)}));
    return window.set_position({static_cast<int>(std::lround(*profile.position_x * scale)),
                                static_cast<int>(std::lround(*profile.position_y * scale))});
  }
  KESTRO_TRY(window.set_size({physical(std::max(profile.width, kWorkspaceMinimumWidth), scale),
                              physical(std::max(profile.height, kWorkspaceMinimumHeight), scale)}));
  return window.center();
}

Status schedule_workspace_fallback(const WindowsContext& context, std::chrono::milliseconds delay,
                                   async::TaskScope& scope) {
  if (!scope.post_after(delay, [context] { workspace_fallback(context); })) return Err(kFallbackScopeClosed);
  return {};
}

void workspace_fallback(const WindowsContext& context) {
  if (context.workspace->presented.load()) return;
  if (context.workspace->shown.exchange(true)) return;
  telemetry::startup_step(kWorkspaceShowFallbackStep);
  if (!context.desktop().post_to_main([context] { show_workspace_after_fallback(context); }).ok()) {
    telemetry::log_error(kCouldNotPostFallbackShow);
  }
}

void show_workspace_after_fallback(const WindowsContext& context) {
  const settings::SettingsState document = context.appearance.settings->snapshot();
  const bool dark = app::resolved_application_theme(context.desktop(), document.application.theme);
  Status shown = app::apply_resolved_window_backgrounds(context.desktop(), dark);
  if (shown.ok()) {
    shown = app::refresh_theme_surfaces(context.desktop(), *context.appearance.focus_mode, document, dark);
  }
  if (shown.ok()) shown = show_workspace_window(context);
  if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowAfterFallback) + shown.error());
}

Result<bool> present_workspace_window(const WindowsContext& context, std::string_view caller) {
  if (caller != kWorkspaceWindow) return Err(kOnlyWorkspacePresents);
  if (context.workspace->presented.exchange(true)) return false;
  telemetry::startup_step(telemetry::kPresentedMilestoneStep);
  KESTRO_TRY(show_workspace_window(context));
  if (!context.workspace->text_recognition_warm_up.exchange(true) && context.ocr_warmup) {
    (void)context.ocr_warmup->schedule_text_recognition_warm_up();
  }
  return true;
}

Status reveal_workspace_window(std::string_view caller) {
  if (caller != kWorkspaceWindow) return Err(kOnlyWorkspaceReveals);
  return {};
}

Status toggle_workspace_window(const WindowsContext& context) {
  if (main_window_is_exposed(context.desktop())) {
    auto window = context.desktop().window(kWorkspaceWindow);
    if (!window) return Err(kNoWorkspaceWindow);
    return window->hide();
  }
  return show_workspace_window(context);
}

namespace window_geometry {

Status save_before_exit(const WindowsContext& context) {
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return {};
  const bool maximized = KESTRO_TRY(window->is_maximized());
  const double scale = KESTRO_TRY(window->scale_factor());
  const auto position = KESTRO_TRY(window->outer_position());
  const auto size = KESTRO_TRY(window->inner_size());
  auto frame = [&](settings::SettingsState& document) -> Status {
    document.workspace_layout.workspace_maximized = maximized;
    if (!maximized && scale > 0) {
      document.workspace_layout.workspace_position_x = position.x / scale;
      document.workspace_layout.workspace_position_y = position.y / scale;
      document.workspace_layout.workspace_width = size.width / scale;
      document.workspace_layout.workspace_height = size.height / scale;
    }
    return {};
  };
  KESTRO_TRY(context.appearance.settings->update(frame));
  return {};
}

}  // namespace window_geometry

}  // namespace kestro::windows
