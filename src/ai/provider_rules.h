// What differs between the own-key vendors and never needs the settings: which model ids each
// accepts, which reasoning efforts a Groq model takes, and the one configurable API host
// (Alibaba Cloud's). Pure functions; both build configurations run them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "src/ai_contract/ai_provider.h"

namespace kestro::ai {

// The model a new settings file gives Groq.
inline constexpr std::string_view kDefaultGroqModel = "qwen/qwen3.6-27b";
// The vendor's US (Virginia) host suffix: a workspace label goes in front of it.
inline constexpr std::string_view kAlibabaUsHostSuffix = ".us-east-1.maas.aliyuncs.com";
inline constexpr std::string_view kAlibabaCompatiblePath = "/compatible-mode/v1";

// The id trimmed of white space: 1 to 200 bytes of ASCII letters, digits and "-._/:";
// kChooseValidModel otherwise.
Result<std::string> validate_model(std::string_view model);

// Whether the vendor takes the id, exactly as given (case-sensitive).
bool provider_accepts_model(AiProvider provider, std::string_view model);

// The efforts the provider takes for the model, in their order; empty where no choice applies.
std::span<const std::string_view> supported_reasoning_efforts(AiProvider provider, std::string_view model);
// The effort used when none valid is stored; empty where no choice applies.
std::string_view default_reasoning_effort(AiProvider provider, std::string_view model);

// The normalised API base ("https://" host "/compatible-mode/v1"), or the rule's message.
Result<std::string> validate_api_base_url(AiProvider provider, std::string_view text);

}  // namespace kestro::ai
