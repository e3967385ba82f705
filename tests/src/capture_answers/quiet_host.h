// The application as the capture and answer code sees it, with nothing behind it: a signed-in
// account on the cloud road, no screenshots folder, no contexts, no platform, no own-key provider,
// no main thread and no windows. Each test overrides only the operations its case needs, so a new
// host operation is answered here once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/capture_answers/autopilot_host.h"

namespace kestro::capture_answers::testing {

class QuietHost : public AutopilotHost {
 public:
  asio::awaitable<Status> account_session() override { co_return Status{}; }
  bool stored_content_protection_enabled() override { return false; }
  bool uses_cloud() override { return true; }
  std::optional<ai::OwnKeyModel> ready_own_key_model() override { return std::nullopt; }
  Result<std::filesystem::path> screenshot_folder() override { return Err(std::string("no screenshots here")); }
  asio::awaitable<Result<context::ResolvedProjectContext>> resolve_project_context(std::string) override {
    co_return Err(std::string("no contexts here"));
  }
  asio::awaitable<Result<json::Value>> platform_get(std::string) override { co_return Err(std::string("no platform here")); }
  Result<ai::ResolvedAiProvider> active_provider_configuration() override { return Err(std::string("BYOK_DEBUG_ONLY")); }
  asio::awaitable<Status> account_me() override { co_return Status{}; }
  Result<std::optional<std::string>> active_reasoning_effort() override { return std::optional<std::string>(); }
  Result<CompletionTransport> completion_transport() override { return Err(std::string("no vendor here")); }
  Status post_to_main(std::function<void()>) override { return Err(std::string("no main thread here")); }
  std::vector<std::string> window_labels() override { return {}; }
  bool has_window(std::string_view) override { return false; }
  Result<bool> window_visible(std::string_view) override { return false; }
  Status hide_window(std::string_view) override { return {}; }
  Status show_window(std::string_view) override { return {}; }
};

}  // namespace kestro::capture_answers::testing
