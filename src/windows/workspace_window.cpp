/*
 * Decides when the workspace window appears and keeps its state in line with the stored settings.
 * Restoring, toggling, the page's presentation and the start-up fallback all show the window
 * through show_workspace_window, so one gate, may_be_shown, holds for each of them. The
 * presentation and the fallback may run in either order and coordinate through flags in
 * context.workspace: each claims its own flag with an atomic exchange, and a failed first show is
 * recorded for the fallback to see. The pin toggle changes window and settings inside one store
 * update, and takes the window back if that update fails.
 */
#include "src/windows/workspace_window.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/async/task.h"
#include "src/appearance/appearance.h"
#include "src/appearance/window_chrome.h"
#include "src/settings/errors.h"
#include "src/settings/settings_storage.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/startup_steps.h"

namespace kestro::windows {
namespace {

using app::window_chrome::present_workspace_centered;
using app::window_chrome::raise_workspace;
using app::window_chrome::refresh_workspace_shadow;

// The stored document; the defaults when it is missing or cannot be read.
settings::SettingsState stored_or_defaults(settings::SettingsStore& store) {
  // The read has two layers: a result that may be an error, and inside it an optional that is
  // empty when nothing is stored. Both cases end in the defaults, and the error is dropped without
  // a log entry.
  auto stored = store.read();
  if (stored.ok() && stored->has_value()) return **stored;
  return settings::SettingsState{};
}

// NaN needs its own test: std::max(NaN, 600) compares false and would hand back the NaN. With a
// minimum of 600, 320 gives 600, 900 stays 900 and NaN gives 600.
double at_least(double value, double minimum) { return std::isnan(value) ? minimum : std::max(value, minimum); }

}  // namespace

Status show_workspace_window(const WindowsContext& context) {
  if (!context.workspace->may_be_shown()) return {};
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  KESTRO_TRY(window->show());
  return raise_workspace(*window);
}

Status restore_workspace_window(const WindowsContext& context, std::string_view source) {
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return show_workspace_window(context);
  bool out_of_sight = false;
  // Sampled before the show below, which would otherwise hide the answer. A failed query counts as
  // in sight, so no event goes out on a guess.
  const auto visible = window->is_visible();
  if (visible.ok() && !*visible) {
    out_of_sight = true;
  } else {
    const auto minimized = window->is_minimized();
    out_of_sight = minimized.ok() && *minimized;
  }
  KESTRO_TRY(show_workspace_window(context));
  // The gate is asked again because show_workspace_window also reports success when it was closed
  // and nothing was shown.
  if (out_of_sight && context.workspace->may_be_shown()) {
    (void)context.desktop().emit(kWorkspaceRestoredEvent, std::string(source));
  }
  return {};
}

bool main_window_is_exposed(host::Desktop& desktop) {
  auto window = desktop.window(kWorkspaceWindow);
  if (!window) return false;
  const auto exposed = app::window_chrome::is_workspace_exposed(*window);
  return exposed.ok() && *exposed;
}

Status apply_workspace_window_profile(const WindowsContext& context, framework::Window& window,
                                      const settings::WorkspaceProfile& profile) {
  if (window.label() != kWorkspaceWindow) return Err(kGeometryBelongsToMain);
  const bool fullscreen = KESTRO_TRY(window.is_fullscreen());
  // The framework sets no maximum size: the minimum is the only limit.
  if (!fullscreen) {
    KESTRO_TRY(window.set_min_size(framework::LogicalSize{kWorkspaceMinimumWidth, kWorkspaceMinimumHeight}));
  }
  KESTRO_TRY(window.set_focusable(true));
  // Stricter than stored_or_defaults: a read error ends the profile here, and only a missing
  // document falls back to the defaults.
  auto stored = KESTRO_TRY(context.appearance.settings->read());
  const settings::SettingsState document = stored.value_or(settings::SettingsState{});
  const bool dark = app::resolved_application_theme(context.desktop(), document.application.theme);
  KESTRO_TRY(app::window_chrome::configure_workspace(window, !dark));
  KESTRO_TRY(window.set_keep_above(profile.pinned));
  if (!fullscreen) {
    // A stored 500 x 300 becomes 600 x 400. Centring comes first because it also moves the window;
    // run after restore_position, it would undo the saved position.
    KESTRO_TRY(present_workspace_centered(window, at_least(profile.width, kWorkspaceMinimumWidth),
                                          at_least(profile.height, kWorkspaceMinimumHeight)));
    KESTRO_TRY(window_geometry::restore_position(window, profile.position_x, profile.position_y));
  }
  if (profile.focus) KESTRO_TRY(window.focus());
  return {};
}

Status schedule_workspace_fallback(const WindowsContext& context, std::chrono::milliseconds delay,
                                   async::TaskScope& scope) {
  // The lambda holds its own copy of the context, since it runs after this call has returned.
  if (!scope.post_after(delay, [context] { workspace_fallback(context); })) return Err(kFallbackScopeClosed);
  return {};
}

void workspace_fallback(const WindowsContext& context) {
  // `presented` alone does not prove a visible window, as it is set before the show is tried.
  if (context.workspace->presented.load() && !context.workspace->first_show_failed.load()) return;
  // exchange returns the former value: the first caller gets false and goes on, a later one gets
  // true and stops.
  if (context.workspace->fallback_shown.exchange(true)) return;
  telemetry::startup_step(kWorkspaceShowFallbackStep);
  if (!context.desktop().post_to_main([context] { show_workspace_after_fallback(context); }).ok()) {
    telemetry::log_error(kCouldNotPostFallbackShow);
  }
}

void show_workspace_after_fallback(const WindowsContext& context) {
  const settings::SettingsState document = stored_or_defaults(*context.appearance.settings);
  const bool dark = app::resolved_application_theme(context.desktop(), document.application.theme);
  Status themed = app::apply_resolved_window_backgrounds(context.desktop(), dark);
  if (themed.ok()) {
    themed = app::refresh_theme_surfaces(context.desktop(), *context.appearance.focus_mode, document, dark);
  }
  // A theming failure is only logged: a window in the wrong colours is still shown.
  if (!themed.ok()) telemetry::log_error(std::string(kCouldNotThemeBeforeFallback) + themed.error());
  Status shown = show_workspace_window(context);
  if (shown.ok()) {
    auto window = context.desktop().window(kWorkspaceWindow);
    // Reached without a window when the gate was closed: the show then succeeded without looking
    // for one.
    if (!window) return;
    shown = refresh_workspace_shadow(*window);
  }
  if (!shown.ok()) telemetry::log_error(std::string(kCouldNotShowAfterFallback) + shown.error());
}

Result<bool> present_workspace_window(const WindowsContext& context, std::string_view caller) {
  if (caller != kWorkspaceWindow) return Err(kOnlyWorkspacePresents);
  // Claimed before the show, so a repeated call gets false even if the first one failed; the retry
  // is left to the fallback.
  if (context.workspace->presented.exchange(true)) return false;
  telemetry::startup_step(telemetry::kPresentedMilestoneStep);
  const Status shown = show_workspace_window(context);
  if (!shown.ok()) {
    context.workspace->first_show_failed.store(true);
    return Err(shown.error());
  }
  auto window = context.desktop().window(kWorkspaceWindow);
  if (!window) return Err(kNoWorkspaceWindow);
  KESTRO_TRY(refresh_workspace_shadow(*window));
  // The exchange stands first, so the flag is claimed even when no warm-up callback is set.
  if (!context.workspace->text_recognition_warm_up.exchange(true) && context.warm_up_text_recognition) {
    context.warm_up_text_recognition();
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

Result<bool> toggle_workspace_pin_now(const WindowsContext& context) {
  bool pinned = false;
  std::shared_ptr<framework::Window> window;
  // Runs within the store's update. The window is asked before the document is edited, so a
  // refusal leaves the document as it was; `pinned` and `window` carry the outcome out to the code
  // after the update.
  auto flip = [&](settings::SettingsState& document) -> Status {
    pinned = !document.workspace_layout.workspace_pinned;
    window = context.desktop().window(kWorkspaceWindow);
    if (!window) return Err(kNoWorkspaceWindow);
    if (Status above = window->set_keep_above(pinned); !above.ok()) {
      window.reset();  // refused: nothing to set back
      return above;
    }
    document.workspace_layout.workspace_pinned = pinned;
    return {};
  };
  Status announced;
  // Success is returned whatever the emit gave; its result is kept in `announced`, so a lost event
  // is not mistaken for a failed update.
  auto notify = [&](const settings::SettingsStore::Update& update) -> Status {
    announced = context.desktop().emit(settings::kSettingsChangedEvent,
                                       json::to_value(settings::SettingsSnapshot::of(update.document, update.revision)));
    return {};
  };
  auto updated = context.appearance.settings->update(flip, notify);
  // `window` is set only if keep-above was accepted. Example: the file says unpinned, the window
  // was pinned, the write fails, and keep-above returns to false.
  if (!updated.ok()) {
    // The window took the new state but the file did not: the window goes back to the file's.
    if (window) (void)window->set_keep_above(!pinned);
    return Err(updated.error());
  }
  if (!announced.ok()) telemetry::log_error(std::string(kCouldNotAnnouncePin) + announced.error());
  return pinned;
}

// The context is taken by value so that it lives in the coroutine's frame across the suspension; a
// reference could outlast the caller's object.
asio::awaitable<Result<bool>> toggle_workspace_pin(WindowsContext context) {
  auto job = [context] { return toggle_workspace_pin_now(context); };
  auto toggled = co_await async::run_on_main(job);
  co_return toggled;
}

}  // namespace kestro::windows
