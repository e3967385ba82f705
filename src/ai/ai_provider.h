// The AI vendor behind an answer or an own-key configuration. The order of the values is
// significant: tables of per-provider data are indexed by it, and lists of providers are shown in it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json/json.h"

namespace kestro::ai {

enum class AiProvider { kGroq, kOpenAi, kOpenRouter, kGemini, kAlibaba };

inline constexpr std::array<AiProvider, 5> kAiProviders{AiProvider::kGroq, AiProvider::kOpenAi,
                                                        AiProvider::kOpenRouter, AiProvider::kGemini,
                                                        AiProvider::kAlibaba};

// The value form, used wherever a provider is stored or exchanged.
constexpr std::string_view value_of(AiProvider provider) {
  constexpr std::array<std::string_view, 5> values{"groq", "openai", "openrouter", "gemini", "alibaba"};
  return values[static_cast<std::size_t>(provider)];
}

// The display name that messages naming a provider use.
constexpr std::string_view label_of(AiProvider provider) {
  constexpr std::array<std::string_view, 5> labels{"Groq", "OpenAI", "OpenRouter", "Google AI", "Alibaba Cloud"};
  return labels[static_cast<std::size_t>(provider)];
}

}  // namespace kestro::ai

template <>
struct kestro::json::Describe<kestro::ai::AiProvider> {
  static constexpr auto describe() {
    using P = kestro::ai::AiProvider;
    return json::enumeration("AiProvider", json::named(P::kGroq, "groq"), json::named(P::kOpenAi, "openai"),
                             json::named(P::kOpenRouter, "openrouter"), json::named(P::kGemini, "gemini"),
                             json::named(P::kAlibaba, "alibaba"));
  }
};
