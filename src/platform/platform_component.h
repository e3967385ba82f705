// The account platform as the shell starts and stops it. The component owns the cell that setup
// fills with the PlatformStore ("setup_platform_store") and builds the account commands over it;
// the shell hands in what the commands need of the desktop and, once the areas they reach exist,
// the features that work for the account (sign-out stops them) and what account deletion's local
// clean-up needs.
//
//   auto platform = std::make_shared<PlatformComponent>(ports);
//   platform->attach(account_work, deletion);
//   append(commands, platform->commands());
//   ...
//   platform->stop(2s);  // the store's tasks (the start-up account task among them) end
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/commands/command.h"
#include "src/commands/component.h"
#include "src/platform/account_commands.h"

namespace kestro::platform {

// What the account commands need of the desktop.
struct PlatformPorts {
  // The application data directory; none when it cannot be resolved.
  std::optional<std::filesystem::path> data_directory;
  // Sends an event to every window.
  std::function<Status(std::string_view event, const json::Value& payload)> emit;
  // Opens a URL in the default browser.
  std::function<Status(std::string_view url)> open_url;
  // Shows the workspace window and gives it focus.
  std::function<void()> present_main_window;
};

class PlatformComponent final : public app::Component {
 public:
  // The start-up account task and the store's other tasks.
  static constexpr std::chrono::milliseconds kExitBound{2'000};

  explicit PlatformComponent(PlatformPorts ports);
  PlatformComponent(const PlatformComponent&) = delete;
  PlatformComponent& operator=(const PlatformComponent&) = delete;

  // Before commands(): the features sign-out stops and what account deletion needs.
  void attach(std::shared_ptr<AccountWorkHost> account_work, std::shared_ptr<AccountDeletionHost> deletion);

  std::string_view name() const override { return "platform"; }
  std::vector<app::Command> commands() override;
  // Stops the store setup created, if any.
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

  // Where setup puts the store and every user of the platform finds it.
  const std::shared_ptr<PlatformStoreCell>& store_cell() const { return cell_; }
  // The whole context of the account commands.
  PlatformContext context() const;
  // The platform's requests without the account's sign-out and deletion work.
  PlatformContext requests() const;

 private:
  const std::shared_ptr<PlatformStoreCell> cell_ = std::make_shared<PlatformStoreCell>();
  PlatformPorts ports_;
  std::shared_ptr<AccountWorkHost> account_work_;
  std::shared_ptr<AccountDeletionHost> deletion_;
};

}  // namespace kestro::platform
