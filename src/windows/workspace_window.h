// The workspace window "main": when it may first be shown (the page's first render, or the
// start-up fallback 12 s after setup), showing, hiding, toggling and restoring it, its launch
// profile (limits, chrome, pin, size and position), and the pin toggle.
#pragma once

#include <chrono>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "framework/window.h"
#include "src/names/names.h"
#include "src/settings/settings_commands.h"
#include "src/windows/errors.h"
#include "src/windows/window_geometry.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

inline constexpr std::string_view kWorkspaceWindow = names::kMainWindow;
inline constexpr std::string_view kWorkspaceRestoredEvent = "workspace-restored";

inline constexpr double kWorkspaceMinimumWidth = 600;
inline constexpr double kWorkspaceMinimumHeight = 400;

// The step the start-up fallback records when it shows the workspace.
inline constexpr std::string_view kWorkspaceShowFallbackStep = "workspace_show_fallback";

// Main thread. Until the workspace may be shown (WorkspaceState::may_be_shown) a success that
// changes nothing; then shows "main" and raises it (kNoWorkspaceWindow without it).
Status show_workspace_window(const WindowsContext& context);

// Main thread. Shows the workspace and, when it was out of sight (hidden or minimized) and may be
// shown, emits "workspace-restored" with `source` ("dock", "tray" or "second_launch") to every
// window; a failed emit is ignored. Without "main": show_workspace_window's answer.
Status restore_workspace_window(const WindowsContext& context, std::string_view source);

// Main thread. Whether "main" can be seen on screen now (no window or a failed query: false).
bool main_window_is_exposed(host::Desktop& desktop);

// Main thread. Brings "main" into its launch state: outside full screen the minimum size 600 x 400;
// focusable; the workspace chrome for the stored theme; keep-above from `profile.pinned`; outside
// full screen a frame of the size (at least the minimum) centred on its monitor, then the saved
// position when it still lies on a monitor; the focus when asked. Any other window fails with
// kGeometryBelongsToMain; a failing step ends it with its error, the steps before it applied.
Status apply_workspace_window_profile(const WindowsContext& context, framework::Window& window,
                                      const settings::WorkspaceProfile& profile);

// Runs workspace_fallback after `delay` on the runtime's timers, in `scope` (closing the scope
// first drops it); kFallbackScopeClosed when the scope is closed.
Status schedule_workspace_fallback(const WindowsContext& context, std::chrono::milliseconds delay,
                                   async::TaskScope& scope);

// Any thread. Unless the workspace was presented or the fallback already fired (claimed
// atomically), records kWorkspaceShowFallbackStep and posts show_workspace_after_fallback to the
// main thread. It fires when the page never signalled its first render and also when the first
// presentation failed to show the window, so that the application never stays without a window.
void workspace_fallback(const WindowsContext& context);

// Main thread. Themes "main" from the stored settings (the defaults when they cannot be read), then
// shows it and refreshes its shadow. Failures are logged.
void show_workspace_after_fallback(const WindowsContext& context);

// The command `present_workspace_window` from window `caller`: true for the first presentation
// of this process (it records the "workspace_presented" milestone, shows and raises "main",
// refreshes its shadow and starts the OCR warm-up unless the shell's fallback did), false for
// every later call, which changes nothing. Only "main" may call it (kOnlyWorkspacePresents). A
// failed show is the reply, and the presentation still counts as made.
Result<bool> present_workspace_window(const WindowsContext& context, std::string_view caller);

// The command `reveal_workspace_window`: the page's signal, two drawn frames after presenting,
// that it shows its content. The window is already shown; only "main" may call it.
Status reveal_workspace_window(std::string_view caller);

// The command `toggle_workspace_window`: hides "main" while it is exposed, shows it otherwise.
Status toggle_workspace_window(const WindowsContext& context);

// Main thread. Flips `rezadovi.workspacePinned` under the SettingsStore lock: the new state goes to
// the window's keep-above and then to the file; the revision advances and "settings-changed" goes
// out with the new snapshot. No "main": kNoWorkspaceWindow, nothing changed. A refused keep-above:
// its error, the file unchanged. A failed write: its error, and the window's keep-above is set back
// so that window and file agree. A failed event is logged (kCouldNotAnnouncePin) and the new state
// answered, since window and file already hold it.
Result<bool> toggle_workspace_pin_now(const WindowsContext& context);

// The command `toggle_workspace_pin`: toggle_workspace_pin_now on the main thread, where window
// work runs; the runtime's error text when it cannot get there.
asio::awaitable<Result<bool>> toggle_workspace_pin(WindowsContext context);

}  // namespace kestro::windows
