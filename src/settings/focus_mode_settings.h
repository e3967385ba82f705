// The Focus Mode section of the settings document (`focusMode`): how the compact translucent
// workspace looks and the frame it restores when Focus Mode is entered.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/settings/window_geometry.h"

namespace kestro::settings {

inline constexpr std::string_view kInvalidFocusModeTransparency =
    "invalid Focus Mode transparency";

// Transparency of the Focus Mode background in percent, both ends included.
inline constexpr double kMaxFocusModeTransparency = 90;

// Every key may be missing from a stored document and then takes the value a default-built
// record holds; a missing section reads as the default record. Positions are written as null
// when absent.
struct FocusModeSettings {
  double transparency = 30;
  bool dark_mode = true;
  bool blur = false;
  double width = 560;
  double height = 440;
  std::optional<double> position_x;
  std::optional<double> position_y;

  // The Focus Mode frame as a geometry.
  WindowGeometry geometry() const { return {width, height, position_x, position_y}; }

  // Nothing, or kInvalidFocusModeTransparency (transparency not finite or outside 0 to 90), or
  // the frame's refusal from WindowGeometry::validate with the Focus Mode ranges.
  Status validate() const;

  static constexpr auto describe() {
    using F = FocusModeSettings;
    return json::record("FocusModeSettings",
                        json::field(&F::transparency, "transparency").optional(),
                        json::field(&F::dark_mode, "darkMode").optional(),
                        json::field(&F::blur, "blur").optional(),
                        json::field(&F::width, "width").optional(),
                        json::field(&F::height, "height").optional(),
                        json::field(&F::position_x, "positionX").optional(),
                        json::field(&F::position_y, "positionY").optional());
  }
};

// Whether Focus Mode is on and whether its surface is blurred, for the running application: one
// object, shared by whoever shows or reads Focus Mode (the window code, appearance, diagnostics)
// and by the settings reset, which turns Focus Mode off after writing the defaults. Read and
// written with sequentially consistent ordering; any thread.
class FocusModeState {
 public:
  bool active() const { return active_.load(); }
  void set_active(bool active) { active_.store(active); }
  bool blur() const { return blur_.load(); }
  void set_blur(bool blur) { blur_.store(blur); }
  // The Focus Mode theme the front end last asked for; no window follows it (the front end draws
  // the dark look itself).
  bool dark() const { return dark_.load(); }
  void set_dark(bool dark) { dark_.store(dark); }

 private:
  std::atomic<bool> active_{false};
  std::atomic<bool> blur_{false};
  std::atomic<bool> dark_{true};
};

}  // namespace kestro::settings
