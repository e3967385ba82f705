/*
 * Builds the account commands' context from the ports given at construction, the hosts given to
 * attach() and the shared store cell. commands() takes the hosts as they are at that moment, so a
 * later attach() does not change commands already built.
 */
#include "src/platform/platform_component.h"

#include <utility>

namespace kestro::platform {

PlatformComponent::PlatformComponent(PlatformPorts ports) : ports_(std::move(ports)) {}

void PlatformComponent::attach(std::shared_ptr<AccountWorkHost> account_work,
                               std::shared_ptr<AccountDeletionHost> deletion) {
  account_work_ = std::move(account_work);
  deletion_ = std::move(deletion);
}

std::vector<app::Command> PlatformComponent::commands() { return platform::commands(context()); }

void PlatformComponent::stop(std::chrono::milliseconds limit) {
  // Until setup fills the cell there is no store, and stopping does nothing.
  if (auto store = cell_->get()) store->stop(limit);
}

PlatformContext PlatformComponent::requests() const {
  return PlatformContext{cell_, ports_.data_directory, ports_.emit, ports_.open_url, ports_.present_main_window};
}

PlatformContext PlatformComponent::context() const {
  PlatformContext context = requests();
  context.account_work = account_work_;
  context.deletion = deletion_;
  return context;
}

}  // namespace kestro::platform
