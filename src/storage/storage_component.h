// The storage area of the running application: it owns the sessions store (the sequence its file
// work runs on) and exports the session commands over it.
//
//   auto storage = std::make_shared<storage::StorageComponent>(paths.data_directory, runtime);
//   storage->attach(host);                  // before commands(): the commands reach the host
//   append(commands, storage->commands());
//
// Its stop closes the store's sequence: a queued write still runs within the exit bound.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "src/commands/component.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_store.h"

namespace kestro::storage {

class StorageComponent final : public app::Component {
 public:
  // A queued sessions write.
  static constexpr std::chrono::milliseconds kExitBound{2'000};

  // `runtime` must outlive the component.
  StorageComponent(std::filesystem::path data_directory, async::Runtime& runtime);

  // The port the commands reach the application through.
  void attach(std::shared_ptr<SessionsHost> host) { host_ = std::move(host); }

  // The store; the application registers it as a state object.
  const std::shared_ptr<SessionsStore>& store() const { return store_; }
  SessionsContext context() const { return {data_directory_, store_, host_}; }

  std::string_view name() const override { return "storage"; }
  std::vector<app::Command> commands() override;
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

 private:
  std::filesystem::path data_directory_;
  std::shared_ptr<SessionsStore> store_;
  std::shared_ptr<SessionsHost> host_;
};

}  // namespace kestro::storage
