// What differs between the own-key vendors and never needs the settings: which model ids each
// accepts (as a setting and as an entry of the vendor's model list), which reasoning efforts a
// Groq model takes, and the one configurable API host (Alibaba Cloud's). Pure functions; both
// build configurations run them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/ai_provider.h"

namespace kestro::ai {

// The model a new settings file gives Groq.
inline constexpr std::string_view kDefaultGroqModel = "qwen/qwen3.6-27b";
// The path of Alibaba Cloud's OpenAI-compatible API below its host (whose US (Virginia) domain
// suffix is a deployment value: appconfig::deployment().alibaba_api_host_suffix).
inline constexpr std::string_view kAlibabaCompatiblePath = "/compatible-mode/v1";

// One entry of an OpenAI-style model list ("data"); keys not named here are ignored.
struct ApiModelArchitecture {
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;

  static constexpr auto describe() {
    using A = ApiModelArchitecture;
    return json::record("ApiModelArchitecture", json::field(&A::input_modalities, "input_modalities").optional(),
                        json::field(&A::output_modalities, "output_modalities").optional());
  }
};

struct ApiModel {
  std::string id;
  std::optional<ApiModelArchitecture> architecture;  // null reads as absent
  std::vector<std::string> supported_parameters;

  static constexpr auto describe() {
    using M = ApiModel;
    return json::record("ApiModel", json::field(&M::id, "id"), json::field(&M::architecture, "architecture"),
                        json::field(&M::supported_parameters, "supported_parameters").optional());
  }
};

// The id trimmed of white space: 1 to 200 bytes of ASCII letters, digits and "-._/:";
// kChooseValidModel otherwise.
Result<std::string> validate_model(std::string_view model);

// Whether the vendor takes the id, exactly as given (case-sensitive).
bool provider_accepts_model(AiProvider provider, std::string_view model);

// Whether an entry of the vendor's model list is offered: its id passes provider_accepts_model,
// and an OpenRouter model also takes text and images, answers in text and has structured outputs.
bool api_model_is_compatible(AiProvider provider, const ApiModel& model);

// The effort trimmed of white space when the provider takes it for the model (exactly as given);
// "{label} {model} does not support reasoning effort {effort}" otherwise.
Result<std::string> validate_reasoning_effort(AiProvider provider, std::string_view model, std::string_view effort);

// The efforts the provider takes for the model, in their order; empty where no choice applies.
std::span<const std::string_view> supported_reasoning_efforts(AiProvider provider, std::string_view model);
// The effort used when none valid is stored; empty where no choice applies.
std::string_view default_reasoning_effort(AiProvider provider, std::string_view model);

// The normalised API base ("https://" host "/compatible-mode/v1"), or the rule's message.
Result<std::string> validate_api_base_url(AiProvider provider, std::string_view text);

}  // namespace kestro::ai
