// Fixed texts of the AI routing commands and the own-key settings store.
#pragma once

#include <string_view>

namespace kestro::ai {

// Every own-key entry in a build whose configuration does not enable the engine.
inline constexpr std::string_view kByokDebugOnly = "BYOK_DEBUG_ONLY";
// The settings lock or the key-cache lock was left by a holder that failed inside.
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

}  // namespace kestro::ai
