// The own-key settings commands and the preference sync with the account platform's debug copy
// ("me/debug-ai-preferences"). A build whose configuration does not enable the engine refuses
// each of them with BYOK_DEBUG_ONLY: byok_settings (and the sync) before anything else, the key
// commands once their arguments are read, the key dropped unread, the selection commands once
// their own checks passed (a failing check answers with its text in every build).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "src/ai/byok_settings.h"
#include "src/ai/byok_store.h"
#include "src/deployment/build_configuration.h"
#include "src/platform/account_call.h"
#include "src/platform/account_commands.h"

namespace kestro::ai {

inline constexpr const char* kDebugPreferencesPath = "me/debug-ai-preferences";

struct ByokContext {
  platform::PlatformContext platform;
  std::shared_ptr<ByokStore> store;
  appconfig::BuildConfiguration build;
};

// A platform-synchronised update under way: its turn among the store's updates, then its account
// call (the gate's work side) and the transport of that moment. Dropping it ends the call and
// passes the turn on.
struct Update {
  async::MutexGuard<> turn;
  platform::AccountCall call;
  platform::PlatformTransport transport;
};
asio::awaitable<Result<Update>> begin_update(ByokContext context);

// The file and the credential store "byok" of the account platform's store (whose sequence makes
// every credential call).
ByokFiles byok_files(const platform::PlatformContext& context, std::shared_ptr<platform::PlatformStore> store);

// The body of byok_settings: in its update (begin_update), the platform's copy is
// read; none there: the local settings are sent; else they replace the local ones. Then the file
// is written (when something changed or a legacy key is to move) and the summary sent.
asio::awaitable<Result<ByokSettingsSummary>> byok_settings(ByokContext context);
asio::awaitable<Result<ByokSettingsSummary>> byok_save_api_key(ByokContext context, AiProvider provider,
                                                               std::string api_key);
asio::awaitable<Result<ByokSettingsSummary>> byok_remove_api_key(ByokContext context, AiProvider provider);

// One choice of the selection commands, made on a working copy of the settings.
using PreferenceChange = std::function<Status(StoredByokSettings&)>;

// In its update (begin_update): the change is made on the file's settings, their preferences go to
// the platform's debug copy, and then, holding the store's state, onto the file as it is by then; the summary of the written file is sent and returned. Nothing is written
// when the change or the platform fails.
asio::awaitable<Result<ByokSettingsSummary>> update_preferences(ByokContext context, PreferenceChange change);

asio::awaitable<Result<ByokSettingsSummary>> byok_select_provider(ByokContext context, AiProvider provider);
// The model trimmed; refused unless the provider takes it.
asio::awaitable<Result<ByokSettingsSummary>> byok_select_model(ByokContext context, AiProvider provider,
                                                               std::string model);
// For the provider's selected model only ("The selected model changed" otherwise).
asio::awaitable<Result<ByokSettingsSummary>> byok_select_reasoning_effort(ByokContext context, AiProvider provider,
                                                                          std::string model,
                                                                          std::string reasoning_effort);
// Stores the normalised API base and clears the provider's selected model.
asio::awaitable<Result<ByokSettingsSummary>> byok_save_api_base_url(ByokContext context, AiProvider provider,
                                                                    std::string api_base_url);

}  // namespace kestro::ai
