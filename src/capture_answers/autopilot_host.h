// What the capture commands ask of the running application. The shell implements it over the
// account platform, the settings, the own-key engine and the desktop; tests fake it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/value.h"
#include "src/ai/provider_catalogue.h"
#include "src/capture_answers/completion_transport.h"
#include "src/context/effective_context.h"

namespace kestro::capture_answers {

class AutopilotHost {
 public:
  virtual ~AutopilotHost() = default;

  // The signed-in account's check: its error code ("AUTH_REQUIRED" when nobody is signed in).
  virtual asio::awaitable<Status> account_session() = 0;
  // Blocking. The stored stealth mode (false when the settings cannot be read).
  virtual bool stored_content_protection_enabled() = 0;
  // Blocking. Whether answers take the account's cloud road (the platform configuration loads, and
  // no own-key provider answers in its place); otherwise they use the user's own provider key and
  // need the image.
  virtual bool uses_cloud() = 0;
  // Blocking. The own-key provider and model that answer in place of the cloud road: none where
  // the build does not enable the engine (nothing is read then) or its provider is not ready.
  virtual std::optional<ai::OwnKeyModel> ready_own_key_model() = 0;
  // Blocking. Our private folder for screenshots (made private by the capture job).
  virtual Result<std::filesystem::path> screenshot_folder() = 0;

  // The effective context of a project (its preset's when linked) and its documents folder, read
  // in the context area's own order; the context area's error texts.
  virtual asio::awaitable<Result<context::ResolvedProjectContext>> resolve_project_context(std::string project_id) = 0;
  // The account platform's reply to GET `path`, as JSON; the transport's error codes otherwise.
  virtual asio::awaitable<Result<json::Value>> platform_get(std::string path) = 0;
  // Blocking. The own-key provider of a request; "BYOK_DEBUG_ONLY" in this build.
  virtual Result<ai::ResolvedAiProvider> active_provider_configuration() = 0;
  // The check of an own-key answer: the signed-in account's record is fetched (and the cached one
  // refreshed), then dropped; the platform's error code otherwise.
  virtual asio::awaitable<Status> account_me() = 0;
  // Blocking. The reasoning effort set for the own-key provider's model; none where it has no
  // choice.
  virtual Result<std::optional<std::string>> active_reasoning_effort() = 0;
  // Where own-key completion requests go: the client and the vendors' hosts.
  virtual Result<CompletionTransport> completion_transport() = 0;

  // Any thread. Queues `task` on the main thread; the framework's error text when it cannot.
  virtual Status post_to_main(std::function<void()> task) = 0;
  // Main thread. The labels of the program's windows, and of the window `label`: whether it
  // exists, is visible, and hiding and showing it (shown again, it is where it was hidden); the
  // window system's error texts.
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<bool> window_visible(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
};

}  // namespace kestro::capture_answers
