// The add-on interface, apart from the application object: an add-on's header names the
// application (`App&`) without making its members available, so that only the code that includes
// framework/app.h can call them.
#pragma once

#include <string_view>

#include "base/core/result.h"

namespace kestro::framework {

class App;
class Invocation;
class RunEvent;
class Window;

// An add-on: initialised when the application is built, in the order added; it may answer the
// framework commands addressed to its name ("plugin:<name>|<command>") once they are granted.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Status initialize(App& /*app*/) { return {}; }
  // A window's webview was created (main thread).
  virtual void on_webview_ready(App& /*app*/, Window& /*window*/) {}
  virtual void on_run_event(App& /*app*/, RunEvent& /*event*/) {}
  // True when the add-on took the call (it then replies, now or later).
  virtual bool handle_command(std::string_view /*command*/, Invocation& /*call*/) { return false; }
};

}  // namespace kestro::framework
