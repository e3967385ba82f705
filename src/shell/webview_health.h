// The add-on "webview-health": reports when the web-content process behind one of the
// application's webviews terminates (a crash, or the system reclaiming memory), since the blank
// page that is left can no longer report anything itself.
//
// Each webview gets one observer when it is ready. The observer counts the terminations of its
// webview and reports the 1st, 2nd, 4th, 8th ... one, so a page that keeps crashing does not
// flood the error service. It only watches: the framework's own handling of the termination, and
// of every other navigation and page-load event, goes on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace kestro::app::webview_health {

inline constexpr std::string_view kPluginName = "webview-health";
inline constexpr std::string_view kOperation = "webview_process_failed";
inline constexpr std::string_view kMessage = "WKWebView content process terminated";
inline constexpr std::string_view kKind = "web_content_process_terminated";
// The texts of a webview that could not be watched: kCannotWatch + label + kCannotWatchEnd + why.
inline constexpr std::string_view kCannotWatch = "Could not watch the ";
inline constexpr std::string_view kCannotWatchEnd = " webview's processes: ";
inline constexpr std::string_view kNotOnMainThread = "not on main thread";

// The add-on; its only behaviour is to watch every webview once it is ready, on the main thread.
std::unique_ptr<framework::Plugin> plugin();

// Attaches the termination observer to `window`, whose label is `label`. Must run on the main
// thread: elsewhere it logs the failure and changes nothing. A window that is already gone is
// left alone.
void watch(framework::Window& window, const std::string& label);

// The termination count after one more termination; it stays at 4294967295 once there.
std::uint32_t count_termination(std::uint32_t terminations);

// Whether the termination that brought the count to `terminations` is reported: a power of two.
bool reported(std::uint32_t terminations);

}  // namespace kestro::app::webview_health
