/*
 * Pins, mostly as exact compact JSON text, the request bodies, endpoints, cache keys and language
 * choice that a capture turns into for each AI provider. A resolved provider and a small fixed
 * request go into the body builders, and the resulting text is compared with literals, so key
 * order counts as much as values. Nothing is sent over a network and the tests share no mutable
 * state. Tables of cases cover the rules that depend on the model name, where one character can
 * change the outcome.
 */
#include "src/capture_answers/completion_request.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "src/capture_answers/capture_profile.h"

namespace kestro::capture_answers {
namespace {

using ai::AiProvider;

// Alibaba is the one provider given a base URL here, because its endpoint is built from that field
// rather than from the shared vendor hosts. Structured output stays off unless a test asks for it,
// so the plain json_object format is the default in the chat bodies below.
ai::ResolvedAiProvider resolved(AiProvider provider, std::string model, bool structured = false) {
  ai::ResolvedAiProvider out;
  out.provider = provider;
  out.model = std::move(model);
  out.key = "secret";
  out.structured_output = structured;
  if (provider == AiProvider::kAlibaba) out.api_base_url = "https://ws.example/compatible-mode/v1";
  return out;
}

// The image bytes need not be a real picture: the three letters PNG encode to UE5H in base64,
// which is the text the expected bodies contain.
CompletionRequest request(std::string_view effort, bool screenshot = false) {
  return CompletionRequest{"SYS", "USER", screenshot ? std::optional<std::string_view>("PNG") : std::nullopt, 900,
                           effort};
}

// The body without its messages and response format: the keys each vendor adds.
std::string options_of(json::Value body) {
  // The body is a copy, so erasing keys leaves the caller's value intact. The three erased keys
  // are checked in full by other tests; without them each row of the options table stays short
  // enough to read.
  body.erase("model");
  body.erase("messages");
  body.erase("response_format");
  return json::write_compact(body);
}

// Built by the function under test from the same SYS text that request() uses, so the body tests
// check where the key is placed. PromptCacheKey below pins the value itself with literals.
const std::string kSysKey = R"("prompt_cache_key":")" + stable_prompt_cache_key("SYS") + "\"";

// The request carries a screenshot, yet the user content holds just the text part, and the effort
// "minimal" is sent as "medium" for this model.
TEST(CompletionRequestBody, GroqSmallModelDropsTheScreenshot) {
  const json::Value body =
      ai_request_body(resolved(AiProvider::kGroq, "openai/gpt-oss-20b"), request("minimal", /*screenshot=*/true));
  EXPECT_EQ(json::write_compact(body),
            R"({"model":"openai/gpt-oss-20b","messages":[{"role":"system","content":"SYS"},)"
            R"({"role":"user","content":[{"type":"text","text":"USER"}]}],"response_format":{"type":"json_object"},)"
            R"("max_completion_tokens":900,"temperature":0,"service_tier":"on_demand","reasoning_effort":"medium"})");

  // The same request on another Groq model keeps the image, which shows that the model decides
  // this and not the provider. Index 1 is the part after the text.
  const json::Value with_image =
      ai_request_body(resolved(AiProvider::kGroq, "qwen/qwen3.6-27b"), request("minimal", /*screenshot=*/true));
  EXPECT_EQ(json::write_compact(with_image["messages"][1]["content"][1]),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H"}})");
}

// An effort goes through one of three ways: it is passed on, translated, or left out because the
// model name does not qualify. The rows sit on both sides of each name rule, so a change to the
// matching shows up as a key that appears, disappears or changes value.
TEST(CompletionRequestBody, ProviderOptionsAndEfforts) {
  struct Case {
    AiProvider provider;
    std::string_view model;
    std::string_view effort;
    std::string expected;
  };
  // On Groq, "minimal" becomes "none" for the qwen3.6 model, while "default" and even an empty
  // effort pass through unchanged. A "thinking" model gets no switch on OpenRouter or Alibaba. For
  // OpenAI, gpt-5-mini keeps "minimal", gpt-5.4-mini gets "none", and gpt-4.1 gets no effort key
  // at all. The Alibaba rows also show that no token limit is sent there.
  const Case cases[] = {
      {AiProvider::kGroq, "qwen/qwen3.6-27b", "minimal",
       R"({"max_completion_tokens":900,"temperature":0,"service_tier":"on_demand","reasoning_effort":"none"})"},
      {AiProvider::kGroq, "qwen/qwen3.6-27b", "default",
       R"({"max_completion_tokens":900,"temperature":0,"service_tier":"on_demand","reasoning_effort":"default"})"},
      {AiProvider::kGroq, "qwen/qwen3.6-27b", "",
       R"({"max_completion_tokens":900,"temperature":0,"service_tier":"on_demand","reasoning_effort":""})"},
      {AiProvider::kOpenRouter, "qwen/qwen3.6-27b", "minimal",
       R"({"max_tokens":900,"provider":{"require_parameters":true,"sort":"throughput"},"reasoning":{"effort":"none"}})"},
      {AiProvider::kOpenRouter, "qwen/qwen3.6-thinking", "minimal",
       R"({"max_tokens":900,"provider":{"require_parameters":true,"sort":"throughput"}})"},
      {AiProvider::kOpenRouter, "qwen/qwen3", "minimal",  // one byte short of the prefix
       R"({"max_tokens":900,"provider":{"require_parameters":true,"sort":"throughput"}})"},
      {AiProvider::kAlibaba, "qwen3-max", "minimal", R"({"enable_thinking":false})"},
      {AiProvider::kAlibaba, "qwen3-max-thinking", "minimal", R"({})"},
      {AiProvider::kAlibaba, "qwen-plus", "minimal", R"({})"},
      {AiProvider::kOpenAi, "gpt-4.1", "minimal", R"({"max_completion_tokens":900,)" + kSysKey + "}"},
      {AiProvider::kOpenAi, "gpt-5-mini", "minimal",
       R"({"max_completion_tokens":900,)" + kSysKey + R"(,"reasoning_effort":"minimal"})"},
      {AiProvider::kOpenAi, "gpt-5.4-mini", "minimal",
       R"({"max_completion_tokens":900,)" + kSysKey + R"(,"reasoning_effort":"none"})"},
      {AiProvider::kOpenAi, "o3", "high", R"({"max_completion_tokens":900,)" + kSysKey + R"(,"reasoning_effort":"high"})"},
      {AiProvider::kOpenAi, "GPT-5", "high", R"({"max_completion_tokens":900,)" + kSysKey + "}"},  // case-sensitive
  };
  for (const Case& c : cases) {
    // Model and effort are printed on failure because together they identify the row, apart from
    // the provider.
    EXPECT_EQ(options_of(ai_request_body(resolved(c.provider, std::string(c.model)), request(c.effort))), c.expected)
        << c.model << " " << c.effort;
  }
}

TEST(CompletionRequestBody, ResponseFormatFollowsTheStructuredOutputFlag) {
  EXPECT_EQ(json::write_compact(chat_response_format(resolved(AiProvider::kGroq, "m"),
                                                     ai::StructuredResponseContract::kCaptureAnswer)),
            R"({"type":"json_object"})");
  // Only the start of the text is compared, so the name, the strict flag and the object type are
  // fixed while the schema's properties may change without touching this test.
  const std::string strict = json::write_compact(
      chat_response_format(resolved(AiProvider::kGroq, "m", true), ai::StructuredResponseContract::kProseFinalization));
  EXPECT_TRUE(strict.starts_with(
      R"({"type":"json_schema","json_schema":{"name":"kestro_humanizer_capture","strict":true,"schema":{"type":"object",)"))
      << strict;

  // The prose body sends the user text as a plain string, not as the list of parts used for
  // captures. Its budget of 300 lands in max_tokens, the key OpenRouter uses, as in the options
  // table.
  const json::Value prose = prose_finalization_chat_body(resolved(AiProvider::kOpenRouter, "x/y", true), "SYS",
                                                         "USER", 300, "low");
  EXPECT_EQ(json::write_compact(prose["messages"][1]), R"({"role":"user","content":"USER"})");
  EXPECT_EQ(prose["response_format"]["json_schema"]["name"], "kestro_humanizer_capture");
  EXPECT_EQ(prose["max_tokens"], 300);
}

// The strict schema is present although resolved() leaves the structured output flag off, so on
// this API the format does not depend on that flag. The schema text is spliced in from its own
// function, which lets it change without an edit here.
TEST(CompletionRequestBody, OpenAiResponsesBody) {
  const ai::ResolvedAiProvider openai = resolved(AiProvider::kOpenAi, "gpt-5.6-mini");
  ASSERT_EQ(completion_api_for(openai), CompletionApi::kOpenAiResponses);
  const std::string body =
      json::write_compact(openai_responses_request_body(openai, request("minimal", /*screenshot=*/true)));
  const std::string head =
      R"({"model":"gpt-5.6-mini","input":[{"role":"system","content":[{"type":"input_text","text":"SYS",)"
      R"("prompt_cache_breakpoint":{"mode":"explicit"}}]},{"role":"user","content":[{"type":"input_text","text":"USER"},)"
      R"({"type":"input_image","image_url":"data:image/png;base64,UE5H","detail":"high"}]}],"max_output_tokens":900,)"
      R"("reasoning":{"effort":"none"},"text":{"format":{"type":"json_schema","name":"kestro_capture","strict":true,)"
      R"("schema":)" + json::write_compact(ai::capture_response_schema()) + R"(},"verbosity":"low"},)" + kSysKey +
      R"(,"prompt_cache_options":{"mode":"explicit","ttl":"30m"},"store":false})";
  EXPECT_EQ(body, head);
}

// The third argument is the response schema. A bare string "S" is enough to show that it is copied
// unchanged into response_format.
TEST(CompletionRequestBody, GeminiInteractionsBodyAndThinkingLevels) {
  const ai::ResolvedAiProvider gemini = resolved(AiProvider::kGemini, "gemini-2.5-flash");
  ASSERT_EQ(completion_api_for(gemini), CompletionApi::kGeminiInteractions);
  EXPECT_EQ(json::write_compact(gemini_interactions_request_body(gemini, request("minimal", true), json::Value("S"))),
            R"({"model":"gemini-2.5-flash","system_instruction":"SYS","input":[{"type":"text","text":"USER"},)"
            R"({"type":"image","mime_type":"image/png","data":"UE5H"}],)"
            R"("generation_config":{"max_output_tokens":900,"thinking_level":"low"},)"
            R"("response_format":{"type":"text","mime_type":"application/json","schema":"S"},"store":false})");

  struct Case {
    std::string_view model;
    std::string_view effort;
    std::string_view level;
  };
  // "minimal" survives for flash-lite, gemini-3 and gemini-3-flash, but is raised to "low" for the
  // pro models and for gemini-3.7-flash. Other efforts, including an empty one, are passed on as
  // they are.
  const Case cases[] = {
      {"gemini-2.5-flash-lite", "minimal", "minimal"}, {"gemini-2.5-pro", "minimal", "low"},
      {"gemini-3", "minimal", "minimal"},              {"gemini-3.7-flash", "minimal", "low"},
      {"gemini-3.1-pro-preview", "minimal", "low"},    {"gemini-3-pro", "minimal", "low"},
      {"gemini-3-flash", "minimal", "minimal"},        {"gemini-3-pro", "high", "high"},
      {"gemini-2.5-pro", "", ""},
  };
  for (const Case& c : cases) {
    const json::Value body =
        gemini_interactions_request_body(resolved(AiProvider::kGemini, std::string(c.model)), request(c.effort), {});
    EXPECT_EQ(body["generation_config"]["thinking_level"], c.level) << c.model << " " << c.effort;
    // Without a screenshot the input holds the text part alone, not an empty image part.
    EXPECT_EQ(body["input"].size(), 1u);
  }
}

TEST(CompletionRequestBody, ApiSelectionAndEndpoints) {
  // The hosts are given in the order Groq, OpenAI, OpenRouter, Gemini.
  ai::VendorHosts hosts{"https://groq.test", "https://openai.test", "https://openrouter.test", "https://gemini.test"};
  // gpt-5.5 stays on chat completions, while the gpt-5.6-mini of the test above goes to the
  // Responses API.
  EXPECT_EQ(completion_api_for(resolved(AiProvider::kOpenAi, "gpt-5.5")), CompletionApi::kChatCompletions);
  EXPECT_EQ(completion_endpoint(CompletionApi::kOpenAiResponses, resolved(AiProvider::kOpenAi, "gpt-5.6"), hosts),
            "https://openai.test/v1/responses");
  EXPECT_EQ(completion_endpoint(CompletionApi::kGeminiInteractions, resolved(AiProvider::kGemini, "g"), hosts),
            "https://gemini.test/v1beta/interactions");
  // No entry of hosts is used here: the path is appended to the provider's own base URL.
  EXPECT_EQ(completion_endpoint(CompletionApi::kChatCompletions, resolved(AiProvider::kAlibaba, "qwen3"), hosts),
            "https://ws.example/compatible-mode/v1/chat/completions");
}

TEST(PromptCacheKey, SipHashOfTheTextAndASeparator) {
  // These literals hold the hash steady. A change to the algorithm, its key or the separator would
  // give different cache keys for unchanged prompts.
  EXPECT_EQ(stable_prompt_cache_key(""), "kestro-30406ea523c53def");
  EXPECT_EQ(stable_prompt_cache_key("You are Kestro."), "kestro-3773e7d4ceadb773");
  // The prefix "kestro-" has 7 characters and the hash 16 hex digits, 23 in all.
  EXPECT_EQ(stable_prompt_cache_key("SYS").size(), 23u);
  // The user prompt does not enter it.
  EXPECT_EQ(ai_request_body(resolved(AiProvider::kOpenAi, "gpt-4o"), {"SYS", "one", std::nullopt, 1, ""})["prompt_cache_key"],
            ai_request_body(resolved(AiProvider::kOpenAi, "gpt-4o"), {"SYS", "two", std::nullopt, 1, ""})["prompt_cache_key"]);
}

TEST(ScopeHash, EveryFieldCounts) {
  AutopilotProfile profile;
  profile.materials.push_back({"m1", "cv.pdf", "application/pdf", "stored.pdf"});
  const std::uint64_t base = scope_hash(profile, "p1", 7);
  EXPECT_EQ(scope_hash(profile, "p1", 7), base);
  EXPECT_NE(scope_hash(profile, "p2", 7), base);
  EXPECT_NE(scope_hash(profile, "p1", 8), base);

  // Changes one thing in a copy of the profile and keeps "p1" and 7, so a different hash can come
  // only from that change.
  const auto differs = [&](auto change) {
    AutopilotProfile other = profile;
    change(other);
    return scope_hash(other, "p1", 7) != base;
  };
  EXPECT_TRUE(differs([](AutopilotProfile& p) { p.materials[0].local_file_name = "other.pdf"; }));
  EXPECT_TRUE(differs([](AutopilotProfile& p) { p.materials.clear(); }));
  EXPECT_TRUE(differs([](AutopilotProfile& p) { p.model = "Groq:other"; }));
  EXPECT_TRUE(differs([](AutopilotProfile& p) { p.thinking_level = "high"; }));
  EXPECT_TRUE(differs([](AutopilotProfile& p) { p.cv_file_name = ""; }));  // present but empty is not absent
  // Fields are separated: moving a byte from one text to the next changes the hash.
  AutopilotProfile a = profile;
  // Joined without a separator, both pairs would read "abc" and hash alike.
  a.custom_instructions = "ab";
  a.mode = "c";
  AutopilotProfile b = profile;
  b.custom_instructions = "a";
  b.mode = "bc";
  EXPECT_NE(scope_hash(a, "p1", 7), scope_hash(b, "p1", 7));
}

TEST(ProviderOutputLanguage, AutoFallsBackToEnglishOnlyWhenUnsupported) {
  const auto qwen = resolved(AiProvider::kGroq, "qwen/qwen3.6-27b");
  const auto other = resolved(AiProvider::kGroq, "llama-4");
  // The fallback needs both "auto" and a model that lacks the language. An explicit "uk" is kept
  // on the same model, "auto" keeps "uk" on the other model, and "pt-BR" is kept with its region.
  EXPECT_EQ(provider_output_language("auto", "uk", qwen), "en");
  EXPECT_EQ(provider_output_language("uk", "uk", qwen), "uk");
  EXPECT_EQ(provider_output_language("auto", "uk", other), "uk");
  EXPECT_EQ(provider_output_language("auto", "pt-BR", qwen), "pt-BR");
}

}  // namespace
}  // namespace kestro::capture_answers
