// The own-key provider as the settings choose it, and the model-list command against a fake vendor
// on 127.0.0.1 (every vendor host of the test store points at it).
#include "src/ai/provider_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ai/errors.h"
#include "tests/src/ai/ai_command_fixture.h"
#include "tests/support/loopback_server.h"

namespace kestro::ai {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;

// Runs the key and model-list commands against a loopback server standing in for the vendors.
// Tests save a key, script the server's reply, call the command, and then check the answer, the
// recorded requests, the settings file and the emitted events.
class ProviderConfiguration : public testing::AiCommandFixture {
 protected:
  // The vendor member is already constructed when this body runs, so its origin can be used. The
  // context is a debug build because own keys are refused in a release one; tests of the release
  // build change a copy.
  ProviderConfiguration() {
    use_hosts(vendor.origin());
    context.build = appconfig::BuildConfiguration::debug();
  }

  // A store (with an empty key cache) whose vendors all live at `origin`.
  void use_hosts(const std::string& origin) {
    ModelListAccess access;
    // The four hosts are Groq, OpenAI, OpenRouter and Gemini. Alibaba has none, as its address
    // comes from the settings.
    access.hosts = {origin, origin, origin, origin};
    // Lets the client accept certificates issued by the test's own authority.
    access.http.trusted_ca_pem = test_support::test_pki().ca_pem;
    byok = std::make_shared<ByokStore>(access);
    // The context holds its own pointer to the store, so both have to be replaced; otherwise the
    // commands would go on using the old hosts and the old key cache.
    context.store = byok;
  }
  // Saves through the command, not straight into the store, so it also writes the settings file
  // and emits one byok-settings-changed event. The event counts in the tests below include it.
  void save_key(const char* provider, const char* key) {
    const app::Outcome saved = call("byok_save_api_key", json::Value{{"provider", provider}, {"apiKey", key}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
  }
  app::Outcome list(const char* provider) { return call("byok_list_models", json::Value{{"provider", provider}}); }
  // Reads the disk again on each call, so a value kept from an earlier call does not follow later
  // writes.
  json::Value file() const { return json::Value::parse(test_support::read_text(settings_file())); }

  LoopbackServer vendor;
};

TEST_F(ProviderConfiguration, AModelListIsAskedForWithTheKeyAndKeptSortedWithoutRepeats) {
  save_key("groq", "gsk_one");
  // The reply is unsorted, repeats one id and includes a speech model that the Groq rules refuse,
  // so four entries shrink to two.
  vendor.on("GET", "/openai/v1/models",
            test_support::Reply::json(200, R"({"object":"list","data":[{"id":"qwen/qwen3.6-27b"},)"
                                           R"({"id":"whisper-large-v3"},{"id":"openai/gpt-oss-20b"},)"
                                           R"({"id":"qwen/qwen3.6-27b","owned_by":"x"}]})"));
  const app::Outcome listed = list("groq");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(json::write_compact(listed.value), R"([{"id":"openai/gpt-oss-20b"},{"id":"qwen/qwen3.6-27b"}])");
  ASSERT_EQ(vendor.requests().size(), 1u);
  EXPECT_EQ(vendor.requests()[0].header("Authorization"), "Bearer gsk_one");
  // The file keeps plain id strings, while the command answers with objects that have an id.
  EXPECT_EQ(file()["groq"]["cachedModels"], json::Value::parse(R"(["openai/gpt-oss-20b","qwen/qwen3.6-27b"])"));
  // One event from saving the key and one from keeping the list.
  ASSERT_EQ(events("byok-settings-changed").size(), 2u);
  // Provider 0 is Groq, and its second model after sorting is the qwen one.
  EXPECT_EQ(events("byok-settings-changed")[1]["providers"][0]["cachedModels"][1], "qwen/qwen3.6-27b");

  // Google AI takes its key in a header of its own and prefixes its ids.
  save_key("gemini", "AIza-two");
  // Of the three entries, one has nothing left once "models/" is removed and one does not support
  // generateContent, so a single model remains.
  vendor.on("GET", "/v1beta/models",
            test_support::Reply::json(
                200, R"({"models":[{"name":"models/gemini-2.5-pro","supportedGenerationMethods":["generateContent"]},)"
                     R"({"name":"models/","supportedGenerationMethods":["generateContent"]},)"
                     R"({"name":"models/gemini-2.5-flash","supportedGenerationMethods":["embedContent"]}]})"));
  const app::Outcome gemini = list("gemini");
  ASSERT_TRUE(gemini.ok) << gemini.value.dump();
  EXPECT_EQ(json::write_compact(gemini.value), R"([{"id":"gemini-2.5-pro"}])");
  // The server has recorded both vendors' requests, and the last is Gemini's.
  const test_support::RecordedRequest asked = vendor.requests().back();
  EXPECT_EQ(asked.header("x-goog-api-key"), "AIza-two");
  // The key must travel in one header only; no bearer token may accompany it.
  EXPECT_FALSE(asked.header("Authorization").has_value());
}

TEST_F(ProviderConfiguration, VendorFailuresAreNamedAndLeaveTheFileAsItWas) {
  // Without a key the command stops before it opens a connection, which the empty request list
  // confirms.
  const app::Outcome keyless = list("openai");
  EXPECT_EQ(keyless.value, "Add a OpenAI API key first");
  EXPECT_TRUE(vendor.requests().empty());

  save_key("groq", "gsk_one");
  // Taken after the key was saved, so any later difference would come from a failed list.
  const std::string before = test_support::read_text(settings_file());
  test_support::Reply redirect = test_support::Reply::text(302, "moved");
  // The target is on the same server, so a client that followed the redirect would leave a second
  // path in its records.
  redirect.headers.emplace_back("Location", vendor.url("/elsewhere"));
  struct Case {
    test_support::Reply reply;
    std::string error;  // a prefix of it for the parser's texts
  };
  // The vendor's message is quoted when it is a string; with the number 7 in its place the whole
  // body is shown instead. The invalid byte FF becomes the replacement character, EF BF BD in
  // UTF-8, so the error stays valid text. A 200 reply still fails if "data" is repeated or
  // missing.
  const Case cases[] = {
      {test_support::Reply::json(401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})"),
       "Groq models API returned 401 Unauthorized: Invalid API Key"},
      {test_support::Reply::json(429, R"({"error":{"message":7}})"),
       R"(Groq models API returned 429 Too Many Requests: {"error":{"message":7}})"},
      {test_support::Reply::text(503, "down \xFF"), "Groq models API returned 503 Service Unavailable: down \xEF\xBF\xBD"},
      {redirect, "Groq models API returned 302 Found: moved"},
      {test_support::Reply::json(200, R"({"data":[{"id":"qwen/a"}],"data":[]})"),
       "Groq returned an invalid models response: "},
      {test_support::Reply::json(200, R"({"models":[]})"), "Groq returned an invalid models response: "},
  };
  for (const Case& c : cases) {
    vendor.on("GET", "/openai/v1/models", c.reply);
    const app::Outcome failed = list("groq");
    ASSERT_FALSE(failed.ok);
    const std::string error = failed.value.get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // The redirect was answered, not followed.
  for (const test_support::RecordedRequest& request : vendor.requests()) EXPECT_EQ(request.path, "/openai/v1/models");
  EXPECT_EQ(test_support::read_text(settings_file()), before);
  // The one event is from saving the key; failures announce nothing.
  EXPECT_EQ(events("byok-settings-changed").size(), 1u);

  // A vendor that cannot be reached; the key now comes from the credential store alone.
  test_support::RefusingPort refusing;
  // This also swaps in a store with an empty cache, so the key has to be fetched from the
  // credential store again.
  use_hosts("https://127.0.0.1:" + std::to_string(refusing.port()));
  const app::Outcome unreachable = list("groq");
  ASSERT_FALSE(unreachable.ok);
  EXPECT_TRUE(unreachable.value.get<std::string>().starts_with("Could not reach the Groq models API: "))
      << unreachable.value.dump();
  // The key was cached when it was looked up, and the failed connection does not undo that.
  EXPECT_EQ(byok->cached_key(AiProvider::kGroq).value(), "gsk_one");
}

TEST_F(ProviderConfiguration, AListFetchedWithAKeyReplacedMeanwhileIsAnsweredButNotKept) {
  save_key("openai", "sk-old");
  // The handler runs while the command waits for its reply, which places the key change exactly
  // between request and answer.
  vendor.on("GET", "/v1/models", [this](const test_support::RecordedRequest&) {
    // EXPECT is used because ASSERT returns without a value, which a handler that must return a
    // reply cannot do.
    EXPECT_TRUE(byok->record_key("openai", "sk-new").ok());
    return test_support::Reply::json(200, R"({"data":[{"id":"gpt-4.1"},{"id":"tts-1"}]})");
  });
  const std::string before = test_support::read_text(settings_file());
  const app::Outcome listed = list("openai");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(json::write_compact(listed.value), R"([{"id":"gpt-4.1"}])");
  // The list was fetched with "sk-old", and what that key may use says nothing about "sk-new", so
  // it must not be stored beside the new key.
  EXPECT_EQ(test_support::read_text(settings_file()), before);
  EXPECT_EQ(events("byok-settings-changed").size(), 1u);
}

// A hand-edited file can name any address; keys still go only to the vendors' hosts.
TEST_F(ProviderConfiguration, AnApiBaseIsTakenOnlyForAlibabaCloudAndOnlyAfterItsCheck) {
  save_key("groq", "gsk_one");
  save_key("alibaba", "sk-ali");
  LoopbackServer elsewhere;
  json::Value edited = file();
  // Groq's base points at a second server, so a request sent there would be seen and not merely
  // missing.
  edited["groq"]["apiBaseUrl"] = elsewhere.url("/openai/v1");
  edited["groq"]["selectedModel"] = "openai/gpt-oss-20b";
  // Reachable, but not an Alibaba host: the refusal below must come from the address check, not
  // from a failed connection.
  edited["alibabaUsGlobal"]["apiBaseUrl"] = vendor.url("/compatible-mode/v1");
  edited["alibabaUsGlobal"]["selectedModel"] = "qwen-plus";
  test_support::write_text(settings_file(), json::write_pretty(edited));
  vendor.on("GET", "/openai/v1/models", test_support::Reply::json(200, R"({"data":[]})"));

  EXPECT_TRUE(list("groq").ok);
  EXPECT_EQ(list("alibaba").value, kUseUsApiHost);
  // The single request is Groq's; Alibaba's was refused before its key could be sent.
  ASSERT_EQ(vendor.requests().size(), 1u);
  EXPECT_EQ(vendor.requests()[0].path, "/openai/v1/models");
  EXPECT_TRUE(elsewhere.requests().empty());

  edited["activeProvider"] = "groq";
  // The whole edited document is written, replacing whatever the list calls put in the file.
  test_support::write_text(settings_file(), json::write_pretty(edited));
  auto groq = active_configuration(context);
  ASSERT_TRUE(groq.ok()) << groq.error();
  // The base in the file is left out of the result, so chat_endpoint falls back to the vendor's
  // own host.
  EXPECT_EQ(groq->api_base_url, std::nullopt);
  EXPECT_EQ(groq->key, "gsk_one");
  EXPECT_EQ(groq->model, "openai/gpt-oss-20b");
  EXPECT_TRUE(groq->structured_output);
  EXPECT_EQ(chat_endpoint(*groq, byok->vendor_hosts()), vendor.url("/openai/v1/chat/completions"));

  edited["activeProvider"] = "alibaba";
  // The host is right this time and the scheme is not, which gives the more specific error.
  edited["alibabaUsGlobal"]["apiBaseUrl"] = "http://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1";
  test_support::write_text(settings_file(), json::write_pretty(edited));
  EXPECT_EQ(active_configuration(context).error(), kUseUsCompatibleApiHost);
  // Capitals in the host and the slash at the end are accepted and normalised away, as the
  // endpoint below shows.
  edited["alibabaUsGlobal"]["apiBaseUrl"] = "https://WS-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1/";
  test_support::write_text(settings_file(), json::write_pretty(edited));
  auto alibaba = active_configuration(context);
  ASSERT_TRUE(alibaba.ok()) << alibaba.error();
  // No hosts are passed, since the API base takes the place of a vendor host.
  EXPECT_EQ(chat_endpoint(*alibaba), "https://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1/chat/completions");
}

TEST_F(ProviderConfiguration, TheActiveProviderNeedsAModelAndAKeyAndTheReleaseBuildRefusesAfterReading) {
  AiContext release = context;
  release.build = appconfig::BuildConfiguration::release();
  // No key is saved in this test, so the data directory has to be made by hand.
  fs::create_directories(data());
  test_support::write_text(settings_file(), "{");
  // The broken file is reported even in a release build, which shows that reading comes before the
  // build check.
  EXPECT_TRUE(active_configuration(release).error().starts_with(kCouldNotReadByok));

  test_support::write_text(settings_file(), R"({"groq":{"selectedModel":" "}})");
  // The same blank model gives two answers: the release build refuses before looking at it, the
  // debug build asks for a model.
  EXPECT_EQ(active_configuration(release).error(), kByokDebugOnly);
  EXPECT_EQ(active_configuration(context).error(), "Choose a Groq model in Settings \xE2\x86\x92 BYOK");
  EXPECT_EQ(active_reasoning_effort(context).error(), "Choose a Groq model in Settings \xE2\x86\x92 BYOK");

  test_support::write_text(settings_file(), R"({"groq":{"selectedModel":"openai/gpt-oss-20b"}})");
  // The model is checked before the key, so this error appears only once a model is set.
  EXPECT_EQ(active_configuration(context).error(), "Add a Groq API key first");
  // The effort can be answered without a key; "medium" is what this model gets when none is
  // stored.
  EXPECT_EQ(active_reasoning_effort(context).value(), "medium");
  EXPECT_TRUE(vendor.requests().empty());
}

// A debug build's ready own key answers in place of the cloud road; a release build never reads the
// settings for it.
TEST_F(ProviderConfiguration, AReadyOwnKeyTakesTheAnswersOffTheCloudRoadOnlyInADebugBuild) {
  AiContext release = context;
  release.build = appconfig::BuildConfiguration::release();
  // Asks both functions about the same context, so that they are seen to agree: a model goes with
  // false, no model with true.
  const auto road = [](const AiContext& build) { return std::make_pair(ready_own_key_model(build), uses_cloud(build)); };
  const std::pair<std::optional<OwnKeyModel>, bool> cloud{std::nullopt, true};

  EXPECT_EQ(road(context), cloud);  // Groq's model is chosen, but it has no key
  save_key("groq", "gsk_one");
  // The model is Groq's default, since saving the key did not choose another.
  const std::pair<std::optional<OwnKeyModel>, bool> groq{OwnKeyModel{AiProvider::kGroq, "qwen/qwen3.6-27b"}, false};
  EXPECT_EQ(road(context), groq);
  EXPECT_EQ(road(release), cloud);

  save_key("alibaba", "sk-two");
  json::Value edited = file();
  // Saving a key does not make its provider active, so the switch is written into the file.
  edited["activeProvider"] = "alibaba";
  edited["alibabaUsGlobal"]["selectedModel"] = "qwen-plus";
  test_support::write_text(settings_file(), json::write_pretty(edited));
  EXPECT_EQ(road(context), cloud);  // no API host yet
  edited["alibabaUsGlobal"]["apiBaseUrl"] = "https://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1";
  test_support::write_text(settings_file(), json::write_pretty(edited));
  const std::pair<std::optional<OwnKeyModel>, bool> alibaba{OwnKeyModel{AiProvider::kAlibaba, "qwen-plus"}, false};
  EXPECT_EQ(road(context), alibaba);

  test_support::write_text(settings_file(), "{");
  // A broken file is no error here: the answers simply go back to the cloud road.
  EXPECT_EQ(road(context), cloud);
  EXPECT_TRUE(vendor.requests().empty());
}

// Uses the overload without a context, and therefore no fixture.
TEST(UsesCloud, TheBuiltInPlatformConfigurationLoads) { EXPECT_TRUE(uses_cloud()); }

}  // namespace
}  // namespace kestro::ai
