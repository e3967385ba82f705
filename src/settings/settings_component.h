// The settings area of the running application: it owns the store of settings.json and the
// Focus Mode state, and exports the settings commands over them.
//
//   auto settings = std::make_unique<settings::SettingsComponent>(paths.data_directory);
//   settings->attach(host);                 // before commands(): the commands reach the host
//   append(commands, settings->commands());
//
// Its commands run in the router's scope and send their file work to the blocking pool, so the
// component has no work of its own to stop.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "src/commands/component.h"
#include "src/settings/focus_mode_settings.h"
#include "src/settings/settings_commands.h"
#include "src/settings/settings_storage.h"

namespace kestro::settings {

class SettingsComponent final : public app::Component {
 public:
  explicit SettingsComponent(std::filesystem::path data_directory);

  // The port the commands reach the application through.
  void attach(std::shared_ptr<SettingsHost> host) { host_ = std::move(host); }

  // The store and Focus Mode; the application registers the store as a state object.
  const std::shared_ptr<SettingsStore>& store() const { return store_; }
  const std::shared_ptr<FocusModeState>& focus_mode() const { return focus_mode_; }
  SettingsContext context() const { return {store_, host_, focus_mode_}; }

  std::string_view name() const override { return "settings"; }
  std::vector<app::Command> commands() override { return settings::commands(context()); }
  void stop(std::chrono::milliseconds) override {}
  std::chrono::milliseconds exit_bound() const override { return std::chrono::milliseconds(0); }

 private:
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<FocusModeState> focus_mode_ = std::make_shared<FocusModeState>();
  std::shared_ptr<SettingsHost> host_;
};

}  // namespace kestro::settings
