// Launch at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
// Whether launch at login is on is always read back from the disk, so an entry that the user (or
// the desktop's settings) removed or switched off reads as off.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "framework/plugin.h"

namespace kestro::framework::autostart {

// The add-on's handle ("manager"), registered as a state object.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// The Exec value of a desktop entry that runs `argv` (quoted where the format asks for it).
std::string desktop_exec(const std::vector<std::string>& argv);

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
std::filesystem::path autostart_file(const std::string& identifier);

class XdgAutostart final : public LaunchAtLogin {
 public:
  // `argv`: the program and its arguments, as the session should start them.
  XdgAutostart(std::filesystem::path file, std::string name, std::vector<std::string> argv);

  // On when the entry exists, is no hidden entry and is not switched off
  // (X-GNOME-Autostart-enabled=false). An entry that cannot be read is an error.
  Result<bool> is_enabled() override;
  // Writes the entry (atomically), making the folder when needed.
  Status enable() override;
  // Removes the entry; no entry is no error.
  Status disable() override;

 private:
  std::filesystem::path file_;
  std::string name_;
  std::vector<std::string> argv_;
};

struct Options {
  // Arguments after the program's own path.
  std::vector<std::string> args;
};

class Plugin final : public framework::Plugin {
 public:
  explicit Plugin(Options options = {}) : options_(std::move(options)) {}
  // Uses `manager` instead of the XDG entry (tests).
  explicit Plugin(std::shared_ptr<LaunchAtLogin> manager) : manager_(std::move(manager)) {}

  std::string_view name() const override { return "autostart"; }
  // Registers LaunchAtLogin: this program (/proc/self/exe) under the application's product name.
  Status initialize(App& app) override;

 private:
  Options options_;
  std::shared_ptr<LaunchAtLogin> manager_;
};

}  // namespace kestro::framework::autostart
