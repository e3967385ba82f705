#include "src/storage/storage_component.h"

#include <utility>

#include "src/storage/sessions/session_commands.h"

namespace kestro::storage {

StorageComponent::StorageComponent(std::filesystem::path data_directory, async::Runtime& runtime)
    : data_directory_(std::move(data_directory)), store_(std::make_shared<SessionsStore>(runtime)) {}

std::vector<app::Command> StorageComponent::commands() { return storage::commands(context()); }

void StorageComponent::stop(std::chrono::milliseconds limit) {
  // A write still queued after the bound is given up; the next launch
  // reads what the files hold.
  (void)store_->stop(limit);
}

}  // namespace kestro::storage
