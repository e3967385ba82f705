// What the framework needs to know about the application before its first window opens: its
// identity, the windows it declares, the content security policy of its pages, its front-end
// files and which window may call which framework command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.h"
#include "framework/ipc/grants.h"

namespace kestro::framework {

// The folder of the application's data directory ($XDG_DATA_HOME/<identifier>) and of its cache
// directory ($XDG_CACHE_HOME/<identifier>) in which the webviews keep their website data and
// cache. Created with the mode 0700.
inline constexpr std::string_view kWebViewDataFolder = "webview";

// Who draws a window's title bar: the window manager, or the window itself as a row of window
// buttons laid over the top right of its page, which draws the rest of the bar (its title, and
// the room from which the window is moved). Either way the window manager draws no other.
enum class TitleBar { kSystem, kOverlay };

// A window declaration. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label = "main";
  // An app path ("index.html", "index.html?view=settings") or a full kapp:// URL.
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  // Created when the application starts (declarations in AppConfig::windows only).
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  // The window and its webview have no opaque background of their own.
  bool transparent = false;
  bool resizable = true;
  // Whether the window may be minimized, and maximized (never a window that is not resizable):
  // the window manager offers only what is allowed, and an overlaid title bar only its buttons.
  bool minimizable = true;
  bool maximizable = true;
  TitleBar title_bar = TitleBar::kSystem;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Whether the web inspector can be opened.
  bool devtools = false;
  // The label of a window whose web-content process this window's page shares, so that no
  // process has to start for it; empty, or a window that is not there: a process of its own.
  std::string shares_web_process_with;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  // Reverse-DNS application identifier; names the data directory ($XDG_DATA_HOME/<identifier>).
  std::string identifier;
  std::vector<WindowConfig> windows;
  ContentSecurityPolicy csp;
  // The front end's files; without them every app URL answers 404.
  std::shared_ptr<const AssetProvider> assets;
  // The grants of framework commands; without it no framework command is granted.
  std::shared_ptr<const CommandAuthority> authority;
  // Lets a WebDriver session drive the webviews (the end-to-end harness only).
  bool automation = false;
};

}  // namespace kestro::framework
