// Fixed texts of the command router, in one place.
#pragma once

#include <string>
#include <string_view>

namespace kestro::app {

// A raw-body upload without the header that names its target or its file.
inline constexpr std::string_view kMissingProjectIdentifier = "Missing project identifier";
inline constexpr std::string_view kMissingPresetIdentifier = "Missing context preset identifier";
inline constexpr std::string_view kMissingFileName = "Missing document file name";

// The reply of a task command that arrives once the application has begun to exit (the router's
// scope is closed).
inline constexpr std::string_view kApplicationExiting = "APP_EXITING: the application is closing";

// The reply of a command whose subsystem this build does not contain yet:
// "command <name> is not available in this build".
std::string command_not_available(std::string_view command);

}  // namespace kestro::app
