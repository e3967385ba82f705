// The self-update area of the running application: it owns the pending update (the state object
// the application registers) and exports the update commands over it and its host port.
//
//   auto updater = std::make_shared<updater::UpdaterComponent>(host, paths.cache_directory);
//   append(commands, updater->commands());
//
// Its commands run in the router's scope, so the component has no work of its own to stop.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "src/commands/component.h"
#include "src/updater/pending_update.h"
#include "src/updater/self_update.h"

namespace kestro::updater {

class UpdaterComponent final : public app::Component {
 public:
  UpdaterComponent(std::shared_ptr<UpdaterHost> host, std::filesystem::path cache_directory)
      : host_(std::move(host)), cache_directory_(std::move(cache_directory)) {}

  // The state object the application registers.
  const std::shared_ptr<PendingUpdate>& pending() const { return pending_; }
  UpdaterContext context() const { return {host_, pending_, cache_directory_}; }

  std::string_view name() const override { return "updater"; }
  std::vector<app::Command> commands() override { return updater::commands(context()); }
  void stop(std::chrono::milliseconds) override {}
  std::chrono::milliseconds exit_bound() const override { return std::chrono::milliseconds(0); }

 private:
  std::shared_ptr<UpdaterHost> host_;
  std::filesystem::path cache_directory_;
  std::shared_ptr<PendingUpdate> pending_ = std::make_shared<PendingUpdate>();
};

}  // namespace kestro::updater
