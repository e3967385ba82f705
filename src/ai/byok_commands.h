// The own-key settings commands and the preference sync with the account platform's debug copy
// ("me/debug-ai-preferences"). A build whose configuration does not enable the engine refuses
// each of them with BYOK_DEBUG_ONLY: byok_settings (and the sync) before anything else, the key
// commands once their arguments are read, the key dropped unread.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "src/ai/byok_settings.h"
#include "src/ai/byok_store.h"
#include "src/deployment/build_configuration.h"
#include "src/platform/account_commands.h"

namespace kestro::ai {

inline constexpr const char* kDebugPreferencesPath = "me/debug-ai-preferences";

struct ByokContext {
  platform::PlatformContext platform;
  std::shared_ptr<ByokStore> store;
  appconfig::BuildConfiguration build;
};

// The file and the credential store "byok" of the account platform's store (whose sequence makes
// every credential call).
ByokFiles byok_files(const platform::PlatformContext& context, std::shared_ptr<platform::PlatformStore> store);

// The body of byok_settings: under the update gate and the account gate, the platform's copy is
// read; none there: the local settings are sent; else they replace the local ones. Then the file
// is written (when something changed or a legacy key is to move) and the summary sent.
asio::awaitable<Result<ByokSettingsSummary>> byok_settings(ByokContext context);
asio::awaitable<Result<ByokSettingsSummary>> byok_save_api_key(ByokContext context, AiProvider provider,
                                                               std::string api_key);
asio::awaitable<Result<ByokSettingsSummary>> byok_remove_api_key(ByokContext context, AiProvider provider);

}  // namespace kestro::ai
