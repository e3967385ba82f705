// The own-key provider as the settings choose it: whether answers take the account's cloud road
// at all, the provider, key and model one own-key request is sent with, the reasoning effort in
// force, and the vendor's model list (fetched, filtered and kept in "byok.json" while the key it
// was fetched with is still the provider's key).
//
// A build whose configuration does not enable the engine refuses with BYOK_DEBUG_ONLY:
// active_configuration after it has read "byok.json", byok_list_models before it touches any file,
// key or network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "src/ai/byok_commands.h"
#include "src/ai/provider_catalogue.h"

namespace kestro::ai {

// Whether answers use the account's cloud actions: the account platform's configuration loads.
// Otherwise they use the user's own provider key. Both configurations; never fails.
bool uses_cloud();

// Blocking. The active own-key provider and its model when they can answer: the configuration
// enables the engine and the provider is ready (its model chosen, its key stored and, for Alibaba
// Cloud, its API host set). None otherwise; where the engine is not enabled nothing is read. A
// settings file that cannot be read counts as none.
std::optional<OwnKeyModel> ready_own_key_model(const ByokContext& context);

// Blocking. Whether capture answers take the cloud road: the platform configuration loads and no
// own-key provider is ready to answer in its place (a debug build's own key takes over the
// answers while it is ready). Never fails.
bool uses_cloud(const ByokContext& context);

// Blocking: the provider, key and model of one own-key request, from the active provider's
// settings. An Alibaba Cloud record carries its API base, checked again here; no other record
// carries one, whatever the file holds.
Result<ResolvedAiProvider> active_configuration(const ByokContext& context);

// Blocking: the reasoning effort in force for the active provider's selected model; none where
// the model has no choice.
Result<std::optional<std::string>> active_reasoning_effort(const ByokContext& context);

// The ids the vendor offers to the provider's key, sorted without repeats; kept as the provider's
// model list when its key did not change meanwhile.
asio::awaitable<Result<std::vector<AiModelSummary>>> byok_list_models(ByokContext context, AiProvider provider);

}  // namespace kestro::ai
