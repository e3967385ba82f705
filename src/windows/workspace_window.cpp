#include "src/windows/workspace_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>

#include "base/async/thread.h"
#include "src/appearance.h"
#include "src/app_paths.h"
#include "src/application.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/startup_steps.h"
#include "src/windows/window_chrome.h"

namespace kestro::windows {
namespace {

constexpr std::string_view kWorkspaceFallbackThread = "kestro-workspace-fallback";

settings::SettingsState stored_or_defaults(framework::App& app) {
  auto directory = app::app_data_directory(app.config().identifier);
  if (!directory.ok()) return {};
  auto stored = settings::read_settings_state(*directory);
  if (!stored.ok() || !stored->has_value()) return {};
  return std::move(**stored);
}

std::uint32_t physical(double points, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(points, 0.0) * scale));
}

}  // namespace

Status start_after_delay(std::string name, std::chrono::milliseconds delay, std::function<void()> body) {
  auto thread = KESTRO_TRY(async::start_thread(name, [delay, body = std::move(body)] {
    std::this_thread::sleep_for(delay);
    body();
  }));
  thread.detach();
  return {};
}

Status show_workspace_window(framework::App& app) {
  auto window = app.get_window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  WORKSPACE_SHOWN.store(true);
  KESTRO_TRY(window->show());
  return window->focus();
}

Status restore_workspace_window(framework::App& app, std::string_view reason) {
  auto window = app.get_window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  const auto visible = window->is_visible();
  const auto minimized = window->is_minimized();
  if (!visible.ok() || !*visible || (minimized.ok() && *minimized)) {
    KESTRO_TRY(window->show());
    KESTRO_TRY(window->focus());
  }
  WORKSPACE_SHOWN.store(true);
  return app.emit(std::string(kWorkspaceRestoredEvent), std::string(reason));
}

bool main_window_is_exposed(framework::App& app) {
  auto window = app.get_window(kWorkspaceWindow);
  if (!window) return false;
  auto visible = window->is_visible();
  return visible.ok() && *visible;
}

Status apply_workspace_window_profile(framework::App& app, framework::Window& window,
                                      const settings::WorkspaceProfile& profile) {
  if (window.label() != kWorkspaceWindow) return Err(kGeometryBelongsToMain);
  KESTRO_TRY(window.set_min_size(framework::LogicalSize{kWorkspaceMinimumWidth, kWorkspaceMinimumHeight}));
  const bool dark = app::resolved_application_theme(app, stored_or_defaults(app).application.theme);
  KESTRO_TRY(window_chrome::configure_workspace(window, !dark));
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

Status schedule_workspace_fallback(framework::App& app, std::chrono::milliseconds delay, const DelayedStart& start) {
  std::weak_ptr<framework::App> weak = app.weak_from_this();
  return start(std::string(kWorkspaceFallbackThread), delay, [weak] {
    if (WORKSPACE_PRESENTED.load()) return;
    if (WORKSPACE_SHOWN.exchange(true)) return;
    auto app = weak.lock();
    if (!app) return;
    telemetry::startup_step(kWorkspaceShowFallbackStep);
    if (!app->post_to_main([weak] {
          if (auto live = weak.lock()) show_workspace_after_fallback(*live);
        }).ok()) {
      telemetry::log_error(kCouldNotPostFallbackShow);
    }
  });
}

void show_workspace_after_fallback(framework::App& app) {
  const settings::SettingsState document = stored_or_defaults(app);
  const bool dark = app::resolved_application_theme(app, document.application.theme);
  Status shown = app::apply_resolved_window_backgrounds(app, dark);
  if (shown.ok()) shown = app::refresh_macos_theme_surfaces(app, document, dark);
  if (shown.ok()) shown = show_workspace_window(app);
  if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowAfterFallback) + shown.error());
}

namespace window_geometry {

Status save_before_exit(framework::App& app) {
  auto window = app.get_window(kWorkspaceWindow);
  if (!window) return {};
  const bool maximized = KESTRO_TRY(window->is_maximized());
  const double scale = KESTRO_TRY(window->scale_factor());
  const auto position = KESTRO_TRY(window->outer_position());
  const auto size = KESTRO_TRY(window->inner_size());
  const auto directory = KESTRO_TRY(app::app_data_directory(app.config().identifier));

  auto lock = app.state<settings::SettingsStore>().lock();
  auto stored = KESTRO_TRY(settings::read_settings_state(directory));
  settings::SettingsState document = stored ? std::move(*stored) : settings::SettingsState{};
  document.rezadovi.workspace_maximized = maximized;
  if (!maximized && scale > 0) {
    document.rezadovi.workspace_position_x = position.x / scale;
    document.rezadovi.workspace_position_y = position.y / scale;
    document.rezadovi.workspace_width = size.width / scale;
    document.rezadovi.workspace_height = size.height / scale;
  }
  KESTRO_TRY(settings::write_settings_state(directory, document));
  lock.advance();
  return {};
}

}  // namespace window_geometry

}  // namespace kestro::windows
