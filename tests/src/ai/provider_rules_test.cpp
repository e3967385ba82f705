// The vendors' model, effort and API host rules, and what the catalogue reads from their replies.
#include "src/ai/provider_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ai/byok_settings.h"
#include "src/ai/errors.h"
#include "src/ai/provider_catalogue.h"

namespace kestro::ai {
namespace {

// Covers the shape of an id alone; whether a vendor offers the model is a separate rule, tested
// next. Spaces and tabs around the id are removed, and the trimmed text is returned.
TEST(ProviderRules, ModelIdsAreTrimmedAndLimitedToTheirCharacters) {
  EXPECT_EQ(validate_model("  qwen/qwen3.6-27b\t").value(), "qwen/qwen3.6-27b");
  // 200 characters is the longest id accepted; the list below starts with 201.
  EXPECT_TRUE(validate_model(std::string(200, 'a')).ok());
  // Besides the length, these break the rule by being empty, by being blank and so empty after
  // trimming, by a space inside, and by a letter outside ASCII.
  for (const std::string& bad : {std::string(201, 'a'), std::string(""), std::string("  "), std::string("a b"),
                                 std::string("modèle")}) {
    EXPECT_EQ(validate_model(bad).error(), kChooseValidModel) << bad;
  }
}

TEST(ProviderRules, EachVendorTakesItsOwnModels) {
  struct Case {
    AiProvider provider;
    const char* model;
    bool accepted;
  };
  // Groq takes anything under "qwen/" but not every gpt-oss model. OpenAI's names are matched with
  // case, so "GPT-4o" fails, a bare "o" is not enough where "o1" is, and a realtime variant is
  // refused despite its "gpt-4o" start. OpenRouter still needs a name that is not empty.
  const Case cases[] = {
      {AiProvider::kGroq, "qwen/anything", true},        {AiProvider::kGroq, "openai/gpt-oss-20b", true},
      {AiProvider::kGroq, "openai/gpt-oss-120b", false}, {AiProvider::kOpenAi, "o1", true},
      {AiProvider::kOpenAi, "GPT-4o", false},            {AiProvider::kOpenAi, "gpt-4o-realtime", false},
      {AiProvider::kOpenAi, "o", false},                 {AiProvider::kOpenRouter, "", false},
      {AiProvider::kGemini, "gemini-2.5-pro", true},     {AiProvider::kGemini, "gemini-embedding", false},
      {AiProvider::kAlibaba, "qwen-max", true},          {AiProvider::kAlibaba, "wan2.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(provider_accepts_model(c.provider, c.model), c.accepted) << c.model;
}

TEST(ProviderRules, OnlyTheUsCompatibleAlibabaHostPasses) {
  const std::string normal = "https://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1";
  struct Case {
    AiProvider provider;
    std::string text;
    std::string result;  // the normalised base, or the error
  };
  // The first row is normalised: spaces trimmed, scheme and host put in lower case, the default
  // port 443 dropped and the slashes at the end removed. Two errors divide the rest. A host that
  // is not a name under us-east-1.maas.aliyuncs.com gets kUseUsApiHost, and the bare domain counts
  // as such. One that is under it but has a wrong scheme, port, path or query, or one label too
  // many, gets kUseUsCompatibleApiHost. Groq is refused even with a good address.
  const Case cases[] = {
      {AiProvider::kAlibaba, "  HTTPS://WS-1.us-east-1.maas.aliyuncs.com:443/compatible-mode/v1/// ", normal},
      {AiProvider::kAlibaba, "http://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1", std::string(kUseUsCompatibleApiHost)},
      {AiProvider::kAlibaba, "https://ws-1.us-east-1.maas.aliyuncs.com:8443/compatible-mode/v1", std::string(kUseUsCompatibleApiHost)},
      {AiProvider::kAlibaba, "https://a.ws.us-east-1.maas.aliyuncs.com/compatible-mode/v1", std::string(kUseUsCompatibleApiHost)},
      {AiProvider::kAlibaba, "https://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1?x=1", std::string(kUseUsCompatibleApiHost)},
      {AiProvider::kAlibaba, "https://ws-1.us-east-1.maas.aliyuncs.com/", std::string(kUseUsCompatibleApiHost)},
      {AiProvider::kAlibaba, "https://us-east-1.maas.aliyuncs.com/compatible-mode/v1", std::string(kUseUsApiHost)},
      {AiProvider::kAlibaba, "https://example.com/compatible-mode/v1", std::string(kUseUsApiHost)},
      {AiProvider::kAlibaba, "", std::string(kEnterValidApiHost)},
      {AiProvider::kGroq, normal, std::string(kApiHostOnlyAlibaba)},
  };
  for (const Case& c : cases) {
    auto checked = validate_api_base_url(c.provider, c.text);
    // Folds value and error into one string, so a single column can hold either outcome.
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), c.result) << c.text;
  }
}

TEST(ProviderRules, OnlyGroqsTableModelsTakeAnEffortAndOnlyTheirOwn) {
  struct Case {
    AiProvider provider;
    const char* model;
    const char* effort;
    const char* result;  // the accepted effort, or the error
  };
  // The effort is trimmed but matched with case, so " low " passes and "High" does not. The model
  // is not trimmed: " qwen/qwen3.6-27b" is unknown, and its space shows up in the message as a
  // double one. "openai/gpt-oss-120b" has efforts here although Groq's model rule refuses it, so
  // the two rules must not be taken for one.
  const Case cases[] = {
      {AiProvider::kGroq, "openai/gpt-oss-20b", " low ", "low"},
      {AiProvider::kGroq, "openai/gpt-oss-120b", "high", "high"},
      {AiProvider::kGroq, "qwen/qwen3.8-27b", "default", "default"},
      {AiProvider::kGroq, "openai/gpt-oss-20b", "High", "Groq openai/gpt-oss-20b does not support reasoning effort High"},
      {AiProvider::kGroq, "qwen/qwen3.6-27b", "low", "Groq qwen/qwen3.6-27b does not support reasoning effort low"},
      {AiProvider::kGroq, " qwen/qwen3.6-27b", "none", "Groq  qwen/qwen3.6-27b does not support reasoning effort none"},
      {AiProvider::kGroq, "qwen/qwen-other", "none", "Groq qwen/qwen-other does not support reasoning effort none"},
      {AiProvider::kOpenAi, "o3", " high", "OpenAI o3 does not support reasoning effort high"},
      {AiProvider::kAlibaba, "openai/gpt-oss-20b", "low",
       "Alibaba Cloud openai/gpt-oss-20b does not support reasoning effort low"},
  };
  for (const Case& c : cases) {
    auto checked = validate_reasoning_effort(c.provider, c.model, c.effort);
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), c.result) << c.model << " " << c.effort;
  }

  StoredByokSettings settings;
  // "high" is deliberately an effort that this qwen model does not support, as an old or edited
  // file might contain.
  settings.groq.reasoning_efforts = {{"qwen/qwen3.6-27b", "high"}, {"openai/gpt-oss-20b", "low"}};
  // The unsupported value is passed over for the model's default, "none", so it never reaches a
  // request. The next two lines show a supported value being used and a model with no entry
  // getting its own default.
  EXPECT_EQ(configured_reasoning_effort(settings, AiProvider::kGroq, "qwen/qwen3.6-27b"), "none");
  EXPECT_EQ(configured_reasoning_effort(settings, AiProvider::kGroq, "openai/gpt-oss-20b"), "low");
  EXPECT_EQ(configured_reasoning_effort(settings, AiProvider::kGroq, "openai/gpt-oss-120b"), "medium");
  // Outside Groq's table there is no effort at all, which is different from the effort named
  // "none".
  EXPECT_EQ(configured_reasoning_effort(settings, AiProvider::kOpenAi, "o3"), std::nullopt);
}

TEST(ProviderRules, OpenRouterListsOnlyModelsThatReadImagesAndKeepToASchema) {
  // The input kinds come first, then the output kinds: reads text and images, answers in text.
  const ApiModelArchitecture full{{"text", "image"}, {"text"}};
  struct Case {
    AiProvider provider;
    ApiModel model;
    bool offered;
  };
  // Each refused OpenRouter row breaks one condition of the first: no architecture, no image
  // input, no text output, a parameter in the wrong case, an empty id. OpenAI is judged by its id,
  // so a missing architecture does no harm there and a complete one does not rescue an image
  // model.
  const Case cases[] = {
      {AiProvider::kOpenRouter, {"vendor/model", full, {"tools", "structured_outputs"}}, true},
      {AiProvider::kOpenRouter, {"vendor/model", std::nullopt, {"structured_outputs"}}, false},
      {AiProvider::kOpenRouter, {"vendor/model", ApiModelArchitecture{{"text"}, {"text"}}, {"structured_outputs"}}, false},
      {AiProvider::kOpenRouter, {"vendor/model", ApiModelArchitecture{{"text", "image"}, {"image"}}, {"structured_outputs"}}, false},
      {AiProvider::kOpenRouter, {"vendor/model", full, {"Structured_Outputs"}}, false},
      {AiProvider::kOpenRouter, {"", full, {"structured_outputs"}}, false},
      {AiProvider::kOpenAi, {"gpt-4.1", std::nullopt, {}}, true},
      {AiProvider::kOpenAi, {"gpt-image-1", full, {"structured_outputs"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(api_model_is_compatible(c.provider, c.model), c.offered) << c.model.id;
}

TEST(ProviderCatalogue, QwenModelsAnswerInFourteenLanguagesOthersInAny) {
  // The fields are key, model, API base, provider and structured output. The odd capitals in the
  // model show that the qwen family is recognised whatever the case.
  const ResolvedAiProvider qwen{"key", "Qwen/QWEN3.6-27b", std::nullopt, AiProvider::kGroq, false};
  ASSERT_TRUE(supported_output_languages(qwen).has_value());
  EXPECT_EQ(supported_output_languages(qwen)->size(), 14u);
  // Only the part before the first "-" or "_" counts, in any case: "pt-BR" is checked as pt and
  // "zh_Hant" as zh.
  for (const char* code : {"pt-BR", "zh_Hant", "EN", "vi"}) EXPECT_TRUE(supports_output_language(qwen, code)) << code;
  // That part has to match as a whole, so "ptx" is not pt, and "-pt" fails because nothing stands
  // before its hyphen.
  for (const char* code : {"nl", "", "ptx", "-pt"}) EXPECT_FALSE(supports_output_language(qwen, code)) << code;

  const ResolvedAiProvider gpt{"key", "gpt-4.1", std::nullopt, AiProvider::kOpenAi, true};
  // No list means no limit, not an empty list, which is why even an empty code passes below.
  EXPECT_FALSE(supported_output_languages(gpt).has_value());
  for (const char* code : {"nl", "", "xx-YY"}) EXPECT_TRUE(supports_output_language(gpt, code)) << code;

  // The check before a request names the vendor, the model and the language as it was given.
  EXPECT_TRUE(ensure_output_language_supported(qwen, "pt-BR"));
  EXPECT_TRUE(ensure_output_language_supported(gpt, "nl"));
  // The check looks at "nl", but the message must repeat "nl_BE" as the caller gave it.
  const Status refused = ensure_output_language_supported(qwen, "nl_BE");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Groq Qwen/QWEN3.6-27b does not support the selected output language (nl_BE). Choose a supported "
            "Language in Context.");
}

TEST(ProviderCatalogue, ChatEndpointsTakeTheApiBaseOverTheVendorsOwn) {
  // Four different hosts, so that a mix-up between vendors would show in the address.
  const VendorHosts hosts{"https://groq.test", "https://openai.test", "https://openrouter.test", "https://gemini.test"};
  ResolvedAiProvider resolved{"key", "qwen/qwen3.6-27b", std::nullopt, AiProvider::kGroq, false};
  EXPECT_EQ(chat_endpoint(resolved, hosts), "https://groq.test/openai/v1/chat/completions");
  // The base already contains its version path, so just "/chat/completions" is added, without the
  // "/openai/v1" that Groq's own host needs.
  resolved.api_base_url = "https://base.test/v9";
  EXPECT_EQ(chat_endpoint(resolved, hosts), "https://base.test/v9/chat/completions");
  // Assigning the whole value also clears the API base, which would otherwise still win over the
  // host.
  resolved = {"key", "gpt-4.1", std::nullopt, AiProvider::kOpenAi, true};
  EXPECT_EQ(chat_endpoint(resolved, hosts), "https://openai.test/v1/chat/completions");
  resolved.provider = AiProvider::kOpenRouter;
  EXPECT_EQ(chat_endpoint(resolved, hosts), "https://openrouter.test/api/v1/chat/completions");
  // VendorHosts has no entry for Alibaba, so its base has to be passed in.
  EXPECT_EQ(models_endpoint(AiProvider::kAlibaba, hosts, "https://ws.alibaba.test/compatible-mode/v1"),
            "https://ws.alibaba.test/compatible-mode/v1/models");
}

TEST(ProviderCatalogue, ModelListsAreFilteredSortedAndWithoutRepeats) {
  // Also shows what is tolerated: extra fields, a null architecture and a space after the
  // document.
  auto groq = offered_models(AiProvider::kGroq, R"({"object":"list","data":[{"id":"qwen/b"},{"id":"whisper-large"},)"
                                                R"({"id":"qwen/a","architecture":null},{"id":"qwen/b"},)"
                                                R"({"id":"openai/gpt-oss-20b"}]} )");
  ASSERT_TRUE(groq.ok()) << groq.error();
  EXPECT_EQ(*groq, (std::vector<std::string>{"openai/gpt-oss-20b", "qwen/a", "qwen/b"}));

  // Gemini ids are accepted with or without the "models/" prefix, and repeats are removed after it
  // is stripped. The embedding model is dropped by its name even though it claims generateContent.
  auto gemini = offered_models(
      AiProvider::kGemini,
      R"({"models":[{"name":"models/gemini-2.5-pro","supportedGenerationMethods":["generateContent"]},)"
      R"({"name":"models/","supportedGenerationMethods":["generateContent"]},)"
      R"({"name":"models/gemini-2.0-flash","supportedGenerationMethods":["countTokens"]},)"
      R"({"name":"models/gemini-embedding-001","supportedGenerationMethods":["generateContent"]},)"
      R"({"name":"gemini-1.5-flash","supportedGenerationMethods":["generateContent"]},)"
      R"({"name":"models/gemini-2.5-pro","supportedGenerationMethods":["generateContent"]}]})");
  ASSERT_TRUE(gemini.ok()) << gemini.error();
  EXPECT_EQ(*gemini, (std::vector<std::string>{"gemini-1.5-flash", "gemini-2.5-pro"}));

  // One bad entry spoils the whole reply. The texts have a repeated id field, the wrong list name,
  // a number as id, characters after the document, and nothing at all.
  for (const char* invalid : {R"({"data":[{"id":"qwen/a","id":"qwen/b"}]})", R"({"models":[]})",
                              R"({"data":[{"id":7}]})", R"({"data":[]} x)", ""}) {
    EXPECT_FALSE(offered_models(AiProvider::kGroq, invalid).ok()) << invalid;
  }
  // The list name depends on the vendor: "data" is right for Groq and wrong for Gemini, which uses
  // "models".
  EXPECT_FALSE(offered_models(AiProvider::kGemini, R"({"data":[]})").ok());
}

}  // namespace
}  // namespace kestro::ai
