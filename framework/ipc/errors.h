// The framework's error codes and fixed texts, in one place. Errors are strings (see Result):
// upper-case codes that callers match, or sentences for people.
#pragma once

#include <string>
#include <string_view>

#include "base/async/errors.h"

namespace kestro::framework {

// The toolkit could not open a display (no X server).
inline constexpr std::string_view kDisplayUnavailable = "DISPLAY_UNAVAILABLE";
// post_to_main and everything posted after the main loop has ended (the runtime's code: the same
// error reaches async::run_on_main).
inline constexpr std::string_view kEventLoopClosed = async::errors::kEventLoopClosed;
// A channel message sent after the call's reply.
inline constexpr std::string_view kChannelClosed = "CHANNEL_CLOSED";
// Any operation on a window that is gone.
inline constexpr std::string_view kWindowDestroyed = "the window was destroyed";
// The reply of a call whose reply handle was dropped unanswered.
inline constexpr std::string_view kReplyDropped = "the command ended without a reply";
// The answer to a call from a page that is not the application's own.
inline constexpr std::string_view kOriginRefused = "commands are only available to the application's own pages";
inline constexpr std::string_view kNoMonitor = "no monitor to centre the window on";
inline constexpr std::string_view kNoIdentifier = "the application needs an identifier";
inline constexpr std::string_view kNoLabel = "a window needs a label";
inline constexpr std::string_view kToolkitNotStarted = "the toolkit is not started";
// Images (framework/image.h) and the window icon.
inline constexpr std::string_view kNotPng = "the image is not a valid PNG";
inline constexpr std::string_view kImageSizeMismatch = "the pixels do not fill an image of the given size";
inline constexpr std::string_view kPngEncodeFailed = "the image could not be encoded as PNG";

// Reasons of argument_error (framework/ipc/arguments.h).
inline constexpr std::string_view kMissingKey = "missing required key";
inline constexpr std::string_view kBytesPayload = "expected a value for the key, found a bytes payload";
inline constexpr std::string_view kExpectedString = "invalid type: expected a string";
inline constexpr std::string_view kExpectedChannel = "invalid type: expected a channel";
inline constexpr std::string_view kExpectedHandlerId = "invalid type: expected a handler id";

// "invalid args `key` for command `name`: reason".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
// "command <name> not found".
std::string command_not_found(std::string_view command);
// "command <name> not allowed on window <label>".
std::string command_not_allowed(std::string_view command, std::string_view label);
// "a window labelled <label> already exists".
std::string window_exists(std::string_view label);
// "add-on <name> failed to initialise: <error>".
std::string add_on_failed(std::string_view name, std::string_view error);
// Requests to the IPC scheme that are no well-formed call.
std::string malformed_call(std::string_view what);

}  // namespace kestro::framework
