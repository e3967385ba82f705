// Fixed texts of the AI routing commands and the own-key settings store.
#pragma once

#include <string>
#include <string_view>

#include "src/ai_contract/ai_provider.h"

namespace kestro::ai {

// Every own-key entry in a build whose configuration does not enable the engine.
inline constexpr std::string_view kByokDebugOnly = "BYOK_DEBUG_ONLY";
// The own-key store's state (the file and the known keys) was left by a holder that failed inside.
inline constexpr std::string_view kByokStateUnavailable = "BYOK_STATE_UNAVAILABLE";
// Followed by the parser's text (position and reason, never the file's content).
inline constexpr std::string_view kCouldNotReadByok = "Could not read local BYOK settings: ";
inline constexpr std::string_view kByokNoParentDirectory = "BYOK settings path has no parent directory";
inline constexpr std::string_view kLegacyKeysUnmigrated =
    "Legacy plaintext BYOK keys must be saved to Keychain before changing preferences";
// The application data directory could not be resolved.
inline constexpr std::string_view kNoDataDirectory = "Could not resolve the application data directory";

// Model and API host rules.
inline constexpr std::string_view kChooseValidModel = "Choose a valid AI model";
inline constexpr std::string_view kApiHostOnlyAlibaba = "API Host is only configurable for Alibaba Cloud";
inline constexpr std::string_view kEnterValidApiHost = "Enter a valid Alibaba Cloud API Host";
inline constexpr std::string_view kUseUsApiHost = "Use the US (Virginia) API Host from Alibaba Cloud";
inline constexpr std::string_view kUseUsCompatibleApiHost =
    "Use the US (Virginia) OpenAI-compatible API Host from Alibaba Cloud";

// The same, as the provider configuration, the active effort and the kept model list say it.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
// Selection commands.
inline constexpr std::string_view kModelNotCompatible = "The selected model is not compatible with this provider";
inline constexpr std::string_view kSelectedModelChanged = "The selected model changed";

// Texts with the provider's label (and more) filled in.
std::string choose_model_in_settings(AiProvider provider);
std::string add_api_key_first(AiProvider provider);
std::string models_unreachable(AiProvider provider, std::string_view error);
std::string models_unreadable(AiProvider provider, std::string_view error);
std::string models_status(AiProvider provider, int status, std::string_view message);
std::string models_invalid(AiProvider provider, std::string_view error);

}  // namespace kestro::ai
