// The workspace window "main": showing and restoring it, its launch profile (size, position, pin
// and chrome), the start-up fallback that shows it when the front end never signals its first
// render, and saving its frame when the application exits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "framework/window.h"
#include "src/names/names.h"
#include "src/settings/settings_commands.h"
#include "src/windows/errors.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

inline constexpr std::string_view kWorkspaceWindow = names::kMainWindow;
inline constexpr std::string_view kWorkspaceRestoredEvent = "workspace-restored";

inline constexpr double kWorkspaceMinimumWidth = 600;
inline constexpr double kWorkspaceMinimumHeight = 400;

// The step the start-up fallback records when it shows the workspace.
inline constexpr std::string_view kWorkspaceShowFallbackStep = "workspace_show_fallback";

// Main thread. Shows "main" and gives it the focus; marks the workspace shown.
Status show_workspace_window(const WindowsContext& context);

// Main thread. Shows "main" and brings it forward when it is hidden or minimised, then emits
// "workspace-restored" with `reason` ("second_launch" or "menu_bar"; the pages also know "dock",
// which no taskbar here sends).
Status restore_workspace_window(const WindowsContext& context, std::string_view reason);

// Main thread. Whether "main" is shown on screen (a failed query counts as not shown).
bool main_window_is_exposed(host::Desktop& desktop);

// Main thread. Lays out "main": minimum size 600 x 400, the workspace chrome for the resolved theme
// (from the settings snapshot), the pin, and the saved position with the size, or the size (at
// least the minimum) centred. Any other window fails with kGeometryBelongsToMain.
Status apply_workspace_window_profile(const WindowsContext& context, framework::Window& window,
                                      const settings::WorkspaceProfile& profile);

// Runs workspace_fallback after `delay` on the runtime's timers, in `scope` (closing the scope
// first drops it); kFallbackScopeClosed when the scope is closed.
Status schedule_workspace_fallback(const WindowsContext& context, std::chrono::milliseconds delay,
                                   async::TaskScope& scope);

// Any thread. Unless the workspace was presented or already shown (the shown flag is claimed
// atomically), records kWorkspaceShowFallbackStep and posts show_workspace_after_fallback to the
// main thread.
void workspace_fallback(const WindowsContext& context);

// Main thread. The backgrounds and surfaces for the stored theme (the settings snapshot), then shows "main". Failures are logged.
void show_workspace_after_fallback(const WindowsContext& context);

// The command `present_workspace_window` from window `caller`: true for the first presentation
// of this process (it records the "workspace_presented" milestone, shows and raises "main" and starts the OCR
// warm-up unless setup's fallback did), false for every later call, which changes nothing. Only
// "main" may call it (kOnlyWorkspacePresents). A failed show is the reply, and the presentation
// still counts as made.
Result<bool> present_workspace_window(const WindowsContext& context, std::string_view caller);

// The command `reveal_workspace_window`: the page's signal, two drawn frames after presenting,
// that it shows its content. The window is already shown; only "main" may call it.
Status reveal_workspace_window(std::string_view caller);

// The command `toggle_workspace_window`: hides "main" while it is shown on screen, shows it
// otherwise.
Status toggle_workspace_window(const WindowsContext& context);

namespace window_geometry {

// The run event "exit requested": saves whether "main" is maximised and, when it is not, its
// position and size (in points) into `rezadovi`, through the SettingsStore, which advances
// the revision. No window "main" saves nothing.
Status save_before_exit(const WindowsContext& context);

}  // namespace window_geometry

}  // namespace kestro::windows
