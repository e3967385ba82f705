// Focus Mode: the workspace window "main" as a compact translucent panel and back. The front end
// drives each switch (fade out, set_workspace_focus_mode, store the frame it gets back, fade in);
// this side swaps the window's surface, minimum size, size and position, and puts the window back
// when a switch fails half way. Whether Focus Mode is on lives in settings::FocusModeState.
//
// Every operation runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.h"
#include "framework/window.h"
#include "src/settings/settings_document.h"
#include "src/settings/window_geometry.h"
#include "src/windows/windows_context.h"

namespace kestro::windows::focus_mode {

inline constexpr double kFocusMinimumWidth = 400;
inline constexpr double kFocusMinimumHeight = 300;
// fade_workspace_window takes at most this long.
inline constexpr std::uint32_t kMaxFadeMs = 1000;

// The window's frame before a switch: its position and size in points.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

// Entering: the Focus Mode surface (with or without blur). Leaving: the workspace chrome for the
// stored theme (defaults when it cannot be read), with the keep-above state it had before, so
// that a pinned workspace stays pinned.
Status apply_surface(const WindowsContext& context, framework::Window& window, bool active, bool blur);

// Moves the window into `target` in the mode `active`: the minimum size (lowered before shrinking
// when entering, raised after growing when leaving), the surface, the size (at least the mode's
// minimum; not a number counts as the minimum) about the centre, then the target's position, or
// the position that keeps the centre of `before`; a position on no monitor leaves the window
// centred on its monitor. A failing step ends it with its error, the steps before it applied.
Status apply_transition(const WindowsContext& context, framework::Window& window, const Frame& before,
                        const settings::WindowGeometry& target, bool active, bool blur);

// True only when the document was read and its `workspaceMaximized` is set.
bool remaximize_after_focus_mode(const Result<std::optional<settings::SettingsState>>& read);

// The command `set_workspace_focus_mode` from window `caller`: validates `geometry` for the mode
// entered, saves the frame being left in the background, moves the window into `geometry` and
// answers the frame being left (for a maximized window the saved frame of the mode being left).
// A failed transition is rolled back to the previous frame and mode and answered with its error
// (followed by kCouldNotRestoreWindow and the rollback's error when that fails too); the flags
// then keep their values. Leaving re-maximizes a workspace saved as maximized; when that fails,
// Focus Mode is left all the same, the failure is logged and the previous frame answered.
Result<settings::WindowGeometry> set_workspace_focus_mode(const WindowsContext& context, std::string_view caller,
                                                          bool active, const settings::WindowGeometry& geometry,
                                                          bool blur);

// The command `get_workspace_focus_mode`: whether Focus Mode is on. Any window may ask.
bool get_workspace_focus_mode(const WindowsContext& context);

// The command `set_workspace_focus_appearance`: in Focus Mode applies the surface with `blur` and
// keeps it; otherwise changes nothing.
Status set_workspace_focus_appearance(const WindowsContext& context, std::string_view caller, bool blur);

// The command `set_workspace_focus_theme`: keeps the theme flag; no window changes.
Status set_workspace_focus_theme(const WindowsContext& context, std::string_view caller, bool dark);

// The command `fade_workspace_window`: fades "main" in or out over at most kMaxFadeMs; true.
Result<bool> fade_workspace_window(const WindowsContext& context, std::string_view caller, bool visible,
                                   std::uint32_t duration_ms);

}  // namespace kestro::windows::focus_mode
