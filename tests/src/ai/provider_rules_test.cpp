// The vendors' model and API host rules the settings store checks platform preferences with.
#include "src/ai/provider_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "src/ai/errors.h"

namespace kestro::ai {
namespace {

TEST(ProviderRules, ModelIdsAreTrimmedAndLimitedToTheirCharacters) {
  EXPECT_EQ(validate_model("  qwen/qwen3.6-27b\t").value(), "qwen/qwen3.6-27b");
  EXPECT_TRUE(validate_model(std::string(200, 'a')).ok());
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
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace kestro::ai
