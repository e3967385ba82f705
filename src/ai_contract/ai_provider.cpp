/*
 * Maps each AI provider to the display name used in messages; a value outside the enumeration
 * gives an empty view.
 */
#include "src/ai_contract/ai_provider.h"

namespace kestro::ai {

std::string_view label(AiProvider provider) {
  switch (provider) {
    case AiProvider::kGroq:
      return "Groq";
    case AiProvider::kOpenAi:
      return "OpenAI";
    case AiProvider::kOpenRouter:
      return "OpenRouter";
    case AiProvider::kGemini:
      return "Google AI";
    case AiProvider::kAlibaba:
      return "Alibaba Cloud";
  }
  return {};
}

}  // namespace kestro::ai
