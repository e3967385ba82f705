// The small commands through which the front end learns about, or changes, the system around the
// application: launch at login, the user's date and time preferences, the application's status
// and the debug commands: the backend status (a record only in a debug build) and the backend
// switch and tier, which every build refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/json/json.h"
#include "framework/addons/autostart.h"
#include "src/deployment/build_configuration.h"

namespace kestro::app {

inline constexpr std::string_view kBackendSwitchUnavailable = "Backend switching is only available in debug builds";
inline constexpr std::string_view kDebugDisabled = "DEBUG_DISABLED";

// Whether launch at login is on; the add-on's error text otherwise.
Result<bool> get_launch_at_login(framework::autostart::LaunchAtLogin& manager);
// Switches launch at login to `enabled` when it differs, then replies with the state read back.
Result<bool> set_launch_at_login(framework::autostart::LaunchAtLogin& manager, bool enabled);

struct DateTimePreferences {
  std::string locale;
  std::optional<bool> hour12;

  bool operator==(const DateTimePreferences&) const = default;
  static constexpr auto describe() {
    using D = DateTimePreferences;
    return json::record("DateTimePreferences", json::field(&D::locale, "locale"), json::field(&D::hour12, "hour12"));
  }
};

// Whether the hour pattern `pattern` is a 12-hour one: the first of h, K (12-hour) or H, k
// (24-hour) outside quoted literal text decides; none, or no pattern, gives nullopt.
std::optional<bool> hour12_of_pattern(std::optional<std::string_view> pattern);

// The language tag of a POSIX locale name: cut at its first "@" and at its first ".", with every
// "_" turned into "-" ("en_GB.UTF-8@euro" gives "en-GB").
std::string locale_tag(std::string_view posix_locale);

// The user's time locale as a Linux program sees it: the first set one of LC_ALL, LC_TIME and
// LANG; empty when none is set.
std::string time_locale_from_environment();

// The preferences of `posix_locale` (ICU's default locale when it is empty, "C" or "POSIX"): its
// tag and the 12-hour flag of ICU's best pattern for the skeleton "j".
DateTimePreferences date_time_preferences(std::string_view posix_locale);
// The same for the user's locale (time_locale_from_environment). Never fails.
DateTimePreferences system_date_time_preferences();

// The reply of `app_status`, which tells the truth about this system: content protection does not
// exist on Linux.
struct AppStatus {
  std::string platform = "linux";
  bool content_protected = false;
  bool focusable = true;
  bool windows_backdrop = false;
  bool capture_shows_blank_window = false;

  static constexpr auto describe() {
    using A = AppStatus;
    return json::record("AppStatus", json::field(&A::platform, "platform"),
                        json::field(&A::content_protected, "contentProtected"), json::field(&A::focusable, "focusable"),
                        json::field(&A::windows_backdrop, "windowsBackdrop"),
                        json::field(&A::capture_shows_blank_window, "captureShowsBlankWindow"));
  }
};

// The arguments of the debug commands, checked by the router before they run.
enum class Backend { kProduction, kLocal };
enum class DebugTier { kDefault, kFree, kPro };

}  // namespace kestro::app

template <>
struct kestro::json::Describe<kestro::app::Backend> {
  static constexpr auto describe() {
    using B = kestro::app::Backend;
    return json::enumeration("Backend", json::named(B::kProduction, "production"), json::named(B::kLocal, "local"));
  }
};

template <>
struct kestro::json::Describe<kestro::app::DebugTier> {
  static constexpr auto describe() {
    using T = kestro::app::DebugTier;
    return json::enumeration("DebugTier", json::named(T::kDefault, "default"), json::named(T::kFree, "free"),
                             json::named(T::kPro, "pro"));
  }
};

namespace kestro::app {

// A debug build's reply of debug_backend_status: which account platform it talks to. The program
// has only its deployment's platform ("production"); there is no local one to switch to.
struct DebugBackendStatus {
  Backend selected = Backend::kProduction;
  bool local_available = false;
  bool local_active = false;

  bool operator==(const DebugBackendStatus&) const = default;
  static constexpr auto describe() {
    using D = DebugBackendStatus;
    return json::record("DebugBackendStatus", json::field(&D::selected, "selected"),
                        json::field(&D::local_available, "local_available"),
                        json::field(&D::local_active, "local_active"));
  }
};

// The reply of debug_backend_status: a record where the configuration shows the Settings window's
// debug pane, none (null) otherwise.
std::optional<DebugBackendStatus> debug_backend_status(const appconfig::BuildConfiguration& configuration);

}  // namespace kestro::app
