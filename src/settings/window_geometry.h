// A window frame in points, as the Focus Mode commands exchange it with the front end and as the
// settings document stores the workspace and Focus Mode frames.
#pragma once

#include <optional>
#include <string_view>

#include "base/core/result.h"
#include "base/json/json.h"

namespace kestro::settings {

// The one refusal text of frame validation, for sizes and positions alike.
inline constexpr std::string_view kInvalidFocusModeWindowGeometry =
    "invalid Focus Mode window geometry";

// Size limits of a frame, in points (both ends included).
inline constexpr double kFocusModeMinWidth = 400;
inline constexpr double kFocusModeMinHeight = 300;
inline constexpr double kWorkspaceMinWidth = 600;
inline constexpr double kWorkspaceMinHeight = 400;
inline constexpr double kMaxWidth = 5740;
inline constexpr double kMaxHeight = 3000;
// A saved position lies within this distance of the origin on each axis.
inline constexpr double kMaxPositionMagnitude = 100000;

struct WindowGeometry {
  double width = 0;
  double height = 0;
  // Top-left corner in logical screen coordinates; both or neither.
  std::optional<double> position_x;
  std::optional<double> position_y;

  // Nothing, or kInvalidFocusModeWindowGeometry: the size must be finite and within the Focus
  // Mode ranges (`in_focus_mode`) or the workspace ranges; the positions both present or both
  // absent, each finite and at most kMaxPositionMagnitude away from 0.
  Status validate(bool in_focus_mode) const;

  bool operator==(const WindowGeometry&) const = default;

  static constexpr auto describe() {
    using G = WindowGeometry;
    return json::record("WindowGeometry", json::field(&G::width, "width"),
                        json::field(&G::height, "height"),
                        json::field(&G::position_x, "positionX"),
                        json::field(&G::position_y, "positionY"));
  }
};

}  // namespace kestro::settings
