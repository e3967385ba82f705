// The desktop as the subsystems see it: events to the pages, work for the main thread, the
// application's windows and theme, and the way out. The shell implements it over the running
// application object (which no subsystem sees); tests implement it over the fake window backend.
//
// Operations marked "main thread" must run there (the window operations stop the process
// elsewhere). Every operation fails with kApplicationGone once the application has shut down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "framework/config.h"
#include "framework/window.h"

namespace kestro::host {

inline constexpr std::string_view kApplicationGone = "The application has shut down";
// The exit status of a program that stops because it cannot go on (a fatal start-up error, icons
// that do not decode).
inline constexpr int kFatalExitCode = 101;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Any thread. `emit` reaches every window; `emit_to` the listeners of window `label`. The
  // framework's error text when the event cannot be sent.
  virtual Status emit(std::string_view event, const json::Value& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const json::Value& payload) = 0;
  // Any thread. Queues `task` on the main thread, after the tasks queued before it.
  virtual Status post_to_main(std::function<void()> task) = 0;
  // Any thread. Asks the application to exit with `code` (the exit request may still be handled).
  virtual void exit(int code) = 0;
  // Any thread. Ends the application and starts the program again: this executable, or
  // `executable` when given.
  virtual void restart(std::optional<std::string> executable) = 0;

  // Main thread. The window `label`; nullptr when there is none.
  virtual std::shared_ptr<framework::Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<framework::Window>> windows() = 0;
  // Main thread. Creates a window; fails when the label is taken or the toolkit refuses.
  virtual Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig& config) = 0;
  // Main thread. The theme the windows show, and the application-wide override (none: follow the
  // system).
  virtual framework::Theme theme() = 0;
  virtual void set_theme(std::optional<framework::Theme> theme) = 0;
};

}  // namespace kestro::host
