/*
 * Holds the fixed rules for model ids, reasoning efforts and the Alibaba Cloud API base. The
 * validate_ functions trim their input and return the cleaned value, which callers should keep in
 * place of what they passed in. Ids pass through two levels: validate_model checks the form for
 * any vendor, then provider_accepts_model checks the fit with one vendor, and
 * api_model_is_compatible adds the metadata of a fetched list entry. All effort questions go
 * through one table lookup, effort_row, so the accepted values and the default cannot disagree
 * about which row applies.
 */
#include "src/ai/provider_rules.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/text/unicode.h"
#include "base/url/url.h"
#include "src/ai/errors.h"
#include "src/deployment/deployment.h"

namespace kestro::ai {

namespace {

constexpr std::size_t kModelIdLimit = 200;

// The efforts are a view of one of the constant arrays below, which must outlive the row. The
// fallback has to be one of those efforts, as it is in each row.
struct EffortRow {
  std::string_view model;
  std::span<const std::string_view> efforts;
  std::string_view fallback;
};

constexpr std::array<std::string_view, 5> kQwenFullEfforts{"none", "default", "low", "medium", "high"};
constexpr std::array<std::string_view, 2> kQwenEfforts{"none", "default"};
constexpr std::array<std::string_view, 3> kGptOssEfforts{"low", "medium", "high"};
constexpr std::array<EffortRow, 4> kGroqEffortRows{{
    {"qwen/qwen3.8-27b", kQwenFullEfforts, "none"},
    {"qwen/qwen3.6-27b", kQwenEfforts, "none"},
    {"openai/gpt-oss-120b", kGptOssEfforts, "medium"},
    {"openai/gpt-oss-20b", kGptOssEfforts, "medium"},
}};

// Matches the exact id, so a Groq model gets an effort choice only once it has a row. The pointer
// refers to the constant table and stays valid.
const EffortRow* effort_row(AiProvider provider, std::string_view model) {
  if (provider != AiProvider::kGroq) return nullptr;
  for (const EffortRow& row : kGroqEffortRows) {
    if (row.model == model) return &row;
  }
  return nullptr;
}

// Finds a word anywhere in the id, even inside a longer word, and is case-sensitive.
bool contains_any(std::string_view model, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (model.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool is_model_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == ':';
}

// A dot is refused, so text that passes is a single label and cannot hide a further subdomain
// level. Capitals are refused as well.
bool is_host_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<std::string> validate_model(std::string_view model) {
  const std::string_view trimmed = text::trim(model);
  // The limit applies after trimming: 200 bytes pass, 201 do not. Only ASCII gets through the loop
  // below, so bytes and characters are the same count for an accepted id.
  if (trimmed.empty() || trimmed.size() > kModelIdLimit) return Err(kChooseValidModel);
  for (char c : trimmed) {
    if (!is_model_byte(c)) return Err(kChooseValidModel);
  }
  return std::string(trimmed);
}

bool provider_accepts_model(AiProvider provider, std::string_view model) {
  switch (provider) {
    case AiProvider::kGroq:
      return model.starts_with("qwen/") || model == "openai/gpt-oss-20b";
    // Both conditions must hold: "gpt-4o" passes, "gpt-4o-mini-tts" has the prefix but contains
    // "tts", and "text-embedding-3-small" already fails on the prefix.
    case AiProvider::kOpenAi: {
      constexpr std::array<std::string_view, 5> prefixes{"gpt-", "chatgpt-", "o1", "o3", "o4"};
      constexpr std::array<std::string_view, 9> refused{"audio",    "embedding", "image",      "moderation", "realtime",
                                                        "search",   "transcribe", "tts",       "whisper"};
      bool prefixed = false;
      for (std::string_view prefix : prefixes) prefixed = prefixed || model.starts_with(prefix);
      return prefixed && !contains_any(model, refused);
    }
    case AiProvider::kOpenRouter:
      // The id alone says nothing about what such a model can do; the real filter is in
      // api_model_is_compatible, where the list entry's metadata is at hand.
      return !model.empty();
    case AiProvider::kGemini: {
      constexpr std::array<std::string_view, 4> refused{"embedding", "image", "robotics", "tts"};
      return model.starts_with("gemini-") && !contains_any(model, refused);
    }
    case AiProvider::kAlibaba: {
      constexpr std::array<std::string_view, 8> refused{"audio", "embedding", "image", "rerank",
                                                        "speech", "tts",      "video", "wan"};
      return !model.empty() && !contains_any(model, refused);
    }
  }
  return false;
}

bool api_model_is_compatible(AiProvider provider, const ApiModel& model) {
  if (!provider_accepts_model(provider, model.id)) return false;
  if (provider != AiProvider::kOpenRouter) return true;
  // Without this part the modalities cannot be checked, so the model is left out rather than
  // assumed to fit.
  if (!model.architecture) return false;
  const auto has = [](const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  const ApiModelArchitecture& architecture = *model.architecture;
  // The model must read both text and images, write text and support structured outputs. The last
  // is what lets structured_output answer true for OpenRouter.
  return has(model.supported_parameters, "structured_outputs") && has(architecture.input_modalities, "text") &&
         has(architecture.input_modalities, "image") && has(architecture.output_modalities, "text");
}

Result<std::string> validate_reasoning_effort(AiProvider provider, std::string_view model, std::string_view effort) {
  const std::string_view trimmed = text::trim(effort);
  // For "qwen/qwen3.6-27b", " none " is accepted and returned as "none", while "low" is refused. A
  // model without a row has an empty list, so every effort is refused.
  for (std::string_view accepted : supported_reasoning_efforts(provider, model)) {
    if (accepted == trimmed) return std::string(trimmed);
  }
  return Err(std::string(label(provider)) + " " + std::string(model) + " does not support reasoning effort " +
             std::string(trimmed));
}

std::span<const std::string_view> supported_reasoning_efforts(AiProvider provider, std::string_view model) {
  const EffortRow* row = effort_row(provider, model);
  return row ? row->efforts : std::span<const std::string_view>{};
}

std::string_view default_reasoning_effort(AiProvider provider, std::string_view model) {
  const EffortRow* row = effort_row(provider, model);
  // An empty result means the model has no row, not that its default effort is "none".
  return row ? row->fallback : std::string_view{};
}

Result<std::string> validate_api_base_url(AiProvider provider, std::string_view text) {
  if (provider != AiProvider::kAlibaba) return Err(kApiHostOnlyAlibaba);
  std::string_view value = text::trim(text);
  while (value.ends_with('/')) value.remove_suffix(1);
  auto parsed = url::parse(value);
  if (!parsed.ok() || !parsed->has_host() || parsed->hostname().empty()) return Err(kEnterValidApiHost);
  const std::string& host = parsed->hostname();
  const std::string_view suffix = appconfig::deployment().alibaba_api_host_suffix;
  // At least one character must stand before the suffix, and the suffix must end the host, so a
  // host that merely contains it is refused.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return Err(kUseUsApiHost);
  // With a suffix S, the host "abcS" leaves "abc"; "a.bS" leaves "a.b", which is_host_label
  // refuses for its dot.
  const std::string_view workspace = std::string_view(host).substr(0, host.size() - suffix.size());
  // The host name alone does not show the scheme, port, credentials, path, query or fragment, so
  // each is checked separately; any extra part refuses the address instead of being dropped
  // silently.
  const bool compatible = parsed->scheme() == "https" && !parsed->port() && parsed->username().empty() &&
                          parsed->password().empty() && parsed->path() == kAlibabaCompatiblePath &&
                          !parsed->has_query() && !parsed->has_fragment() && is_host_label(workspace);
  if (!compatible) return Err(kUseUsCompatibleApiHost);
  // Rebuilt from the checked host and the fixed path, so surrounding spaces and trailing slashes
  // in the input do not reach the stored or used base.
  return "https://" + host + std::string(kAlibabaCompatiblePath);
}

}  // namespace kestro::ai
