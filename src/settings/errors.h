// Fixed texts and event names of the settings document, its storage and its commands.
#pragma once

#include <string_view>

namespace kestro::settings {

// Validation: any value out of its range other than those of the Focus Mode section.
inline constexpr std::string_view kInvalidSettings = "invalid Kestro settings";
// Patches.
inline constexpr std::string_view kUnknownSettingsSection = "Unknown settings section";
inline constexpr std::string_view kUnknownSetting = "Unknown setting";
// Writing and the launch-time load.
inline constexpr std::string_view kNoParentDirectory = "Settings path has no parent directory";

// Logged when the native work after a command fails; the error text follows.
inline constexpr std::string_view kCouldNotApplySaved = "Could not apply saved Kestro settings: ";
inline constexpr std::string_view kCouldNotApplyReset = "Could not apply reset Kestro settings: ";

// Events sent to every window with a SettingsSnapshot.
inline constexpr std::string_view kSettingsChangedEvent = "settings-changed";
inline constexpr std::string_view kSettingsResetEvent = "settings-reset";

// The copy that keeps the bytes of a settings file that could not be used at launch:
// prefix, six random letters or digits, suffix.
inline constexpr std::string_view kInvalidCopyPrefix = "settings-invalid-";
inline constexpr std::string_view kInvalidCopySuffix = ".json";

}  // namespace kestro::settings
