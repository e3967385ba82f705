/*
 * Answers the autopilot's requests from the account platform, the own-key settings, the
 * application's windows and the file system. Most methods pass the call on and reduce the result
 * to what the caller needs. The screenshot folder is the one piece of state managed here: a
 * fallback folder is made on first need under `mutex_`, reused afterwards and removed with the
 * host.
 */
#include "src/shell/autopilot_host.h"

#include <stdlib.h>  // mkdtemp

#include <system_error>

#include "base/core/os_error.h"
#include "base/time/clock.h"
#include "framework/addons/process.h"
#include "src/account/platform_http.h"
#include "src/ai/provider_configuration.h"
#include "src/platform/account_call.h"
#include "src/appearance/appearance.h"
#include "src/capture_answers/errors.h"
#include "src/shell/shell.h"

namespace kestro::app {
namespace {

// Only success or failure is passed on; the session itself is dropped. The context is taken by
// value so that the coroutine owns it while suspended.
asio::awaitable<Status> check_account(platform::PlatformContext context) {
  auto asking = platform::account_session(std::move(context));
  auto session = co_await std::move(asking);
  KESTRO_CO_TRY(std::move(session));
  co_return Status{};
}

asio::awaitable<Status> check_account_record(platform::PlatformContext context) {
  auto asking = platform::account_me(std::move(context));
  auto record = co_await std::move(asking);
  KESTRO_CO_TRY(std::move(record));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> AppAutopilotHost::account_session() { return check_account(platform_); }

bool AppAutopilotHost::stored_content_protection_enabled() {
  // `app::` is required, as the bare name would find this member function.
  return app::stored_content_protection_enabled(*settings_);
}

bool AppAutopilotHost::uses_cloud() { return ai::uses_cloud(byok_); }

std::optional<ai::OwnKeyModel> AppAutopilotHost::ready_own_key_model() { return ai::ready_own_key_model(byok_); }

asio::awaitable<Result<context::ResolvedProjectContext>> AppAutopilotHost::resolve_project_context(
    std::string project_id) {
  return context::effective_project_context(contexts_, std::move(project_id));
}

asio::awaitable<Result<json::Value>> AppAutopilotHost::platform_get(std::string path) {
  return platform::account_json_request(platform_, "GET", std::move(path), std::nullopt);
}

Result<ai::ResolvedAiProvider> AppAutopilotHost::active_provider_configuration() {
  return ai::active_configuration(byok_);
}

asio::awaitable<Status> AppAutopilotHost::account_me() { return check_account_record(platform_); }

Result<std::optional<std::string>> AppAutopilotHost::active_reasoning_effort() {
  return ai::active_reasoning_effort(byok_);
}

Result<capture_answers::CompletionTransport> AppAutopilotHost::completion_transport() {
  auto client = store_->completion_client();
  // Only the message of the store's error is kept, because this result carries plain text.
  if (!client.ok()) return Err(std::move(client).error().message);
  // The vendor hosts come from the own-key store when there is one, otherwise from the deployed
  // set.
  return capture_answers::CompletionTransport{std::move(client).value(),
                                        byok_.store ? byok_.store->vendor_hosts() : ai::VendorHosts::deployed(), record_,
                                        &time::system_clock()};
}

AppAutopilotHost::~AppAutopilotHost() {
  if (!fallback_folder_) return;
  // With an error code, a failed removal does not throw filesystem_error, which would end the
  // process if it left a destructor. Only the fallback folder is removed, not "captures" in the
  // runtime folder.
  std::error_code ignored;
  std::filesystem::remove_all(*fallback_folder_, ignored);
}

Result<std::filesystem::path> AppAutopilotHost::screenshot_folder() {
  // The runtime folder is tried on every call and wins even if a fallback already exists. The
  // "captures" path is only named here, not created.
  if (auto runtime = framework::addons::private_runtime_dir(identifier_); runtime.ok()) return *runtime / "captures";
  // The lock covers both the check and the creation, so simultaneous callers get the same folder.
  ThreadLock lock(mutex_);
  if (!fallback_folder_) {
    std::error_code ec;
    const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
    if (ec) return Err(ec.message());
    // mkdtemp overwrites the six X's in place, hence the writable string:
    // "/tmp/kestro-captures-XXXXXX" might become "/tmp/kestro-captures-a1B2c3". The member is set
    // only after success, so a failed attempt is repeated by the next call.
    std::string pattern = (system / "kestro-captures-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return os_err();
    fallback_folder_ = std::filesystem::path(pattern);
  }
  return *fallback_folder_;
}

Status AppAutopilotHost::post_to_main(std::function<void()> task) { return desktop_->post_to_main(std::move(task)); }

std::vector<std::string> AppAutopilotHost::window_labels() {
  std::vector<std::string> labels;
  for (const auto& window : desktop_->windows()) labels.push_back(window->label());
  return labels;
}

bool AppAutopilotHost::has_window(std::string_view label) { return desktop_->window(label) != nullptr; }

Result<bool> AppAutopilotHost::window_visible(std::string_view label) {
  auto window = desktop_->window(label);
  // A missing window is an error here, not "hidden"; has_window is the query that answers false
  // for it.
  if (!window) return Err(std::string(capture_answers::kCaptureWindowNotAvailable));
  return window->is_visible();
}

Status AppAutopilotHost::hide_window(std::string_view label) {
  auto window = desktop_->window(label);
  if (!window) return Err(std::string(capture_answers::kCaptureWindowNotAvailable));
  return window->hide();
}

Status AppAutopilotHost::show_window(std::string_view label) {
  auto window = desktop_->window(label);
  if (!window) return Err(std::string(capture_answers::kCaptureWindowNotAvailable));
  return window->show();
}

}  // namespace kestro::app
