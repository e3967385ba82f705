/*
 * Checks a window's size and optional position against fixed limits; the mode selects only the
 * minimum size, while maximums and position limits are shared.
 */
#include "src/settings/window_geometry.h"

#include <cmath>
#include <string>

namespace kestro::settings {
namespace {

// Both bounds are inclusive; NaN and infinities fail.
bool finite_within(double value, double min, double max) {
  return std::isfinite(value) && value >= min && value <= max;
}

// Both coordinates absent is valid, but one without the other is refused.
bool valid_position_pair(const std::optional<double>& x, const std::optional<double>& y) {
  if (x.has_value() != y.has_value()) return false;
  if (!x.has_value()) return true;
  return finite_within(*x, -kMaxPositionMagnitude, kMaxPositionMagnitude) &&
         finite_within(*y, -kMaxPositionMagnitude, kMaxPositionMagnitude);
}

}  // namespace

Status WindowGeometry::validate(bool in_focus_mode) const {
  const double min_width = in_focus_mode ? kFocusModeMinWidth : kWorkspaceMinWidth;
  const double min_height = in_focus_mode ? kFocusModeMinHeight : kWorkspaceMinHeight;
  if (!finite_within(width, min_width, kMaxWidth) ||
      !finite_within(height, min_height, kMaxHeight) ||
      !valid_position_pair(position_x, position_y)) {
    // Size and position failures share this error, in either mode.
    return Err(kInvalidFocusModeWindowGeometry);
  }
  return {};
}

}  // namespace kestro::settings
