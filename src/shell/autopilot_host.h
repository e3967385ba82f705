// The running application as the capture commands see it: the account check of the platform, the
// stored stealth mode, the answer road, our private screenshot folder and the workspace window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/core/thread_mutex.h"
#include "src/capture_answers/autopilot_host.h"
#include "src/capture_answers/autopilot_store.h"
#include "src/capture_answers/performance_log.h"
#include "src/ai/byok_commands.h"
#include "src/context/project_context_commands.h"
#include "src/platform/account_commands.h"
#include "src/settings/settings_storage.h"

namespace kestro::app {

class AppDesktop;

class AppAutopilotHost final : public capture_answers::AutopilotHost {
 public:
  AppAutopilotHost(std::shared_ptr<AppDesktop> desktop, std::shared_ptr<settings::SettingsStore> settings,
                   platform::PlatformContext platform, std::string identifier, context::ContextResources contexts,
                   ai::ByokContext byok, std::shared_ptr<capture_answers::AutopilotStore> store,
                   capture_answers::PerformanceSink record = {})
      : desktop_(std::move(desktop)),
        settings_(std::move(settings)),
        platform_(std::move(platform)),
        identifier_(std::move(identifier)),
        contexts_(std::move(contexts)),
        byok_(std::move(byok)),
        store_(std::move(store)),
        record_(std::move(record)) {}
  // Removes this run's fallback screenshot folder, if one was made.
  ~AppAutopilotHost() override;

  asio::awaitable<Status> account_session() override;
  bool stored_content_protection_enabled() override;
  bool uses_cloud() override;
  std::optional<ai::OwnKeyModel> ready_own_key_model() override;
  // $XDG_RUNTIME_DIR/<identifier>/captures; without a runtime folder, one made with mkdtemp for
  // this run and removed with the host.
  Result<std::filesystem::path> screenshot_folder() override;
  asio::awaitable<Result<context::ResolvedProjectContext>> resolve_project_context(std::string project_id) override;
  asio::awaitable<Result<json::Value>> platform_get(std::string path) override;
  Result<ai::ResolvedAiProvider> active_provider_configuration() override;
  asio::awaitable<Status> account_me() override;
  Result<std::optional<std::string>> active_reasoning_effort() override;
  // The capture store's own client, to the own-key settings' vendor hosts; the requests' events go
  // to the performance log.
  Result<capture_answers::CompletionTransport> completion_transport() override;

  Status post_to_main(std::function<void()> task) override;
  std::vector<std::string> window_labels() override;
  bool has_window(std::string_view label) override;
  Result<bool> window_visible(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status show_window(std::string_view label) override;

 private:
  std::shared_ptr<AppDesktop> desktop_;
  std::shared_ptr<settings::SettingsStore> settings_;
  platform::PlatformContext platform_;
  std::string identifier_;
  context::ContextResources contexts_;
  ai::ByokContext byok_;
  std::shared_ptr<capture_answers::AutopilotStore> store_;
  capture_answers::PerformanceSink record_;
  ThreadMutex mutex_;
  std::optional<std::filesystem::path> fallback_folder_ KESTRO_GUARDED_BY(mutex_);
};

}  // namespace kestro::app
