// The AI vendor behind an answer or an own-key configuration. The order of the values is
// significant: per-provider tables are indexed by it and lists of providers are shown in it.
// Stored and exchanged as its value name ("groq", ...); messages that name a vendor use its label.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json/record.h"

namespace kestro::ai {

enum class AiProvider { kGroq, kOpenAi, kOpenRouter, kGemini, kAlibaba };

inline constexpr std::array<AiProvider, 5> kAiProviders = {AiProvider::kGroq, AiProvider::kOpenAi,
                                                            AiProvider::kOpenRouter, AiProvider::kGemini,
                                                            AiProvider::kAlibaba};

// The vendor's display name: "Groq", "OpenAI", "OpenRouter", "Google AI", "Alibaba Cloud".
std::string_view label(AiProvider provider);

// The value form, used wherever a provider is stored or exchanged: "groq", "openai", ...
constexpr std::string_view value_of(AiProvider provider) {
  constexpr std::array<std::string_view, 5> values{"groq", "openai", "openrouter", "gemini", "alibaba"};
  return values[static_cast<std::size_t>(provider)];
}

}  // namespace kestro::ai

template <>
struct kestro::json::Describe<kestro::ai::AiProvider> {
  static constexpr auto describe() {
    using kestro::ai::AiProvider;
    return json::enumeration("AiProvider", json::named(AiProvider::kGroq, "groq"),
                             json::named(AiProvider::kOpenAi, "openai"),
                             json::named(AiProvider::kOpenRouter, "openrouter"),
                             json::named(AiProvider::kGemini, "gemini"), json::named(AiProvider::kAlibaba, "alibaba"));
  }
};
