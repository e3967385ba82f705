// Origins of the framework's pages and of its IPC endpoint, and the rules that keep commands
// for the application's own pages: only a webview showing the app origin, asking from the app
// origin, may call a command; no frame may navigate away from the app origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::framework {

// Pages are served from kapp://localhost/<path>; commands are POSTed to ipc://localhost/<command>.
inline constexpr std::string_view kAppScheme = "kapp";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAppOrigin = "kapp://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// "scheme://host[:port]" of a hierarchical URL, with scheme and host in lower case; "null" for
// URLs without an authority (about:, data:, blob: and the like) and for text that is no URL.
std::string origin_of(std::string_view url);

// The URL of an asset path ("index.html?view=settings" -> "kapp://localhost/index.html?view=settings").
std::string app_url(std::string_view path);

// The path of an app URL without query or fragment ("/index.html"); nullopt for other origins.
std::optional<std::string> app_path(std::string_view url);

enum class Navigation { kAllow, kRefuse };

// Frames may only show the app origin, or a blank or inline document (about:blank, about:srcdoc)
// that has no IPC of its own.
Navigation decide_navigation(std::string_view url);

// A command call is accepted only when the calling webview shows an app page and the request's
// Origin header names the app origin. Requests without an Origin header are refused.
bool may_call_commands(std::string_view webview_url, const std::optional<std::string>& origin_header);

}  // namespace kestro::framework
