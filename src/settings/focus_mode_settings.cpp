/*
 * Checks the transparency before the frame, so a record with both wrong reports the transparency;
 * NaN and infinity are refused.
 */
#include "src/settings/focus_mode_settings.h"

#include <cmath>
#include <string>

namespace kestro::settings {

Status FocusModeSettings::validate() const {
  if (!std::isfinite(transparency) || transparency < 0 ||
      transparency > kMaxFocusModeTransparency) {
    return Err(kInvalidFocusModeTransparency);
  }
  return geometry().validate(/*in_focus_mode=*/true);
}

}  // namespace kestro::settings
