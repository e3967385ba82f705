// The own-key commands: in the release configuration each refuses where it must, touching no file,
// credential or network; in the debug configuration the sync with the platform's debug copy, the
// key commands and the selection commands.
#include "src/ai/byok_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/ai/errors.h"
#include "tests/src/ai/ai_command_fixture.h"

namespace kestro::ai {
namespace {

namespace fs = std::filesystem;

using ByokCommands = testing::AiCommandFixture;

constexpr auto kRelease = appconfig::BuildConfiguration::release();

TEST_F(ByokCommands, TheReleaseConfigurationRefusesAfterTheArgumentsWithoutTouchingAnything) {
  // The configuration the tests are built with also has own keys switched off. The debug behaviour
  // tested below comes from the configuration that `call` passes by default.
  EXPECT_FALSE(appconfig::build_configuration().byok_enabled());
  signed_in();
  answer("GET", "me/debug-ai-preferences", 200, "null");
  // Both counts are taken after signing in, so whatever that did is not charged to the commands.
  const std::size_t secret_calls = faults->calls.load();
  const std::size_t requests = platform.requests().size();
  struct Case {
    const char* command;
    json::Value args;
    std::string error;  // empty: the IPC layer's argument error
  };
  const std::string debug_only(kByokDebugOnly);
  // The rows fix the order of the checks: arguments are decoded first, then their values are
  // validated, and only then does the configuration refuse. A wrong model or host thus gets its
  // own error even in release. Values are trimmed before they are judged: " openai/gpt-oss-20b "
  // gets as far as the debug-only refusal, and " low" appears as "low" in its message. Provider
  // names must match exactly, so `alibaba-us-global`, the credential's account name, is no valid
  // argument.
  const Case cases[] = {
      {"byok_settings", json::Value::object(), debug_only},
      {"byok_save_api_key", json::Value{{"provider", "openai"}, {"apiKey", "sk-SECRET"}}, debug_only},
      {"byok_remove_api_key", json::Value{{"provider", "alibaba"}}, debug_only},
      {"byok_save_api_key", json::Value{{"provider", "mistral"}, {"apiKey", "sk-SECRET"}}, ""},
      {"byok_save_api_key", json::Value{{"provider", "openai"}}, ""},
      {"byok_remove_api_key", json::Value{{"provider", "alibaba-us-global"}}, ""},
      {"byok_list_models", json::Value{{"provider", "gemini"}}, debug_only},
      {"byok_list_models", json::Value{{"provider", "google"}}, ""},
      {"byok_select_provider", json::Value{{"provider", "openrouter"}}, debug_only},
      {"byok_select_model", json::Value{{"provider", "groq"}, {"model", " openai/gpt-oss-20b "}}, debug_only},
      {"byok_select_model", json::Value{{"provider", "groq"}, {"model", "openai/gpt-oss-120b"}},
       std::string(kModelNotCompatible)},
      {"byok_select_model", json::Value{{"provider", "openai"}, {"model", " "}}, std::string(kChooseValidModel)},
      {"byok_select_model", json::Value{{"provider", "openai"}}, ""},
      {"byok_select_reasoning_effort",
       json::Value{{"provider", "groq"}, {"model", "openai/gpt-oss-20b"}, {"reasoningEffort", "low"}}, debug_only},
      {"byok_select_reasoning_effort",
       json::Value{{"provider", "groq"}, {"model", "qwen/qwen3.6-27b"}, {"reasoningEffort", " low"}},
       "Groq qwen/qwen3.6-27b does not support reasoning effort low"},
      {"byok_save_api_base_url", json::Value{{"provider", "groq"}, {"apiBaseUrl", "x"}},
       std::string(kApiHostOnlyAlibaba)},
      {"byok_save_api_base_url", json::Value{{"provider", "alibaba"}, {"apiBaseUrl", ""}},
       std::string(kEnterValidApiHost)},
      {"byok_save_api_base_url",
       json::Value{{"provider", "alibaba"}, {"apiBaseUrl", "https://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1"}},
       debug_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const app::Outcome refused = call(c.command, c.args, kRelease);
    ASSERT_FALSE(refused.ok);
    const std::string error = refused.value.get<std::string>();
    // Argument errors are matched loosely: they must name the command and must not be the
    // debug-only refusal, which would mean decoding had let the value through.
    if (c.error.empty()) {
      EXPECT_NE(error, kByokDebugOnly);
      EXPECT_NE(error.find(c.command), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Two rows carry a key containing this word, and one of them fails on its provider, so an
    // error that quoted its arguments would be caught.
    EXPECT_EQ(error.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(faults->calls.load(), secret_calls);
  EXPECT_EQ(platform.requests().size(), requests);
  // Not even the data directory may be created, let alone the settings file.
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(windows->sent().empty());
}

TEST_F(ByokCommands, WithoutACopyOnThePlatformTheLocalSettingsAreSentAndTheFileStaysUnwritten) {
  signed_in();
  // A JSON null is the platform's way of saying it holds no copy, as opposed to an error.
  answer("GET", "me/debug-ai-preferences", 200, "null");
  answer("POST", "me/debug-ai-preferences", 200, R"({"ignored":true})");
  const app::Outcome synced = call("byok_settings", json::Value::object());
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  // The first request is the GET that finds no copy, the second the POST that supplies one.
  ASSERT_EQ(sent("me/debug-ai-preferences").size(), 2u);
  // All five providers are sent, including those never configured, with an empty model and a null
  // host. Only groq starts with a model.
  EXPECT_EQ(sent("me/debug-ai-preferences")[1].body,
            R"({"activeProvider":"groq","providers":{)"
            R"("groq":{"selectedModel":"qwen/qwen3.6-27b","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("openai":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("openrouter":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("gemini":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("alibaba":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}}}})");
  EXPECT_FALSE(fs::exists(settings_file()));
  ASSERT_EQ(events("byok-settings-changed").size(), 1u);
  // The event carries the same summary as the reply, so other windows need not ask again.
  EXPECT_EQ(events("byok-settings-changed")[0], synced.value);
  EXPECT_EQ(synced.value["activeProvider"], "groq");
}

TEST_F(ByokCommands, ThePlatformsCopyReplacesTheLocalChoicesAndMovesALegacyKey) {
  signed_in();
  fs::create_directories(data());
  // An older file layout with the key in plain text. The sync has to move the key out and replace
  // the model in one go.
  test_support::write_text(settings_file(), R"({"openai":{"apiKey":"sk-SECRET","selectedModel":"gpt-4o"}})");
  answer("GET", "me/debug-ai-preferences", 200,
         R"({"activeProvider":"openai","providers":{"openai":{"selectedModel":"gpt-4.1"}}})");
  const app::Outcome synced = call("byok_settings", json::Value::object());
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  EXPECT_EQ(synced.value["activeProvider"], "openai");
  // The summary lists providers in a fixed order: groq 0, openai 1, openrouter 2, gemini 3,
  // alibaba 4. Index 1 is therefore openai here.
  EXPECT_EQ(synced.value["providers"][1]["selectedModel"], "gpt-4.1");
  // "sk-SECRET" has 9 characters; the summary reports the length and not the key.
  EXPECT_EQ(synced.value["providers"][1]["apiKeyLength"], 9);
  // One request only, the GET: when the platform has a copy it wins, and nothing is posted back.
  EXPECT_EQ(sent("me/debug-ai-preferences").size(), 1u);
  const std::string written = test_support::read_text(settings_file());
  EXPECT_EQ(written.find("SECRET"), std::string::npos);
  EXPECT_NE(written.find("\"gpt-4.1\""), std::string::npos);
  const std::string service = platform::SystemCredentials::for_app(platform::kByokStoreName, nullptr).service();
  // Read from the in-memory storage beneath the fault wrapper, which shows what was really stored.
  EXPECT_EQ(memory->item(service, "openai"), "sk-SECRET");

  // A model the provider does not take: the file keeps what it had.
  answer("GET", "me/debug-ai-preferences", 200,
         R"({"activeProvider":"groq","providers":{"groq":{"selectedModel":"openai/gpt-oss-120b"}}})");
  // The platform's copy is validated as a whole before it is applied. Groq does not take this
  // model, so the reply counts as invalid and neither the file nor the windows see any of it.
  const app::Outcome refused = call("byok_settings", json::Value::object());
  EXPECT_EQ(refused.value, "INVALID_PLATFORM_RESPONSE");
  EXPECT_EQ(test_support::read_text(settings_file()), written);
  EXPECT_EQ(events("byok-settings-changed").size(), 1u);
}

TEST_F(ByokCommands, ALegacyKeyTheCredentialStoreDoesNotGiveBackLeavesTheFileAsItWas) {
  signed_in();
  fs::create_directories(data());
  const std::string legacy = R"({"groq":{"apiKey":"gsk_SECRET"}})";
  test_support::write_text(settings_file(), legacy);
  answer("GET", "me/debug-ai-preferences", 200, "null");
  answer("POST", "me/debug-ai-preferences", 200, "{}");
  // The storage will keep "gsk_SECRET!" and report success. Only reading the key back and
  // comparing it reveals the difference.
  faults->altered_writes.insert("groq");
  const app::Outcome failed = call("byok_settings", json::Value::object());
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, platform::kCredentialVerificationFailed);
  // Until the moved key is verified, the file may hold its only good copy, so it must not be
  // rewritten.
  EXPECT_EQ(test_support::read_text(settings_file()), legacy);
  // The key went to the platform nowhere: the payload carries none.
  EXPECT_EQ(sent("me/debug-ai-preferences").at(1).body.find("SECRET"), std::string::npos);
  EXPECT_TRUE(events("byok-settings-changed").empty());
}

TEST_F(ByokCommands, KeysAreSavedAndRemovedInTheCredentialStoreWithTheFileInStep) {
  const std::string service = platform::SystemCredentials::for_app(platform::kByokStoreName, nullptr).service();
  // There is no `signed_in()` in this test: saving and removing a key work without a session. The
  // surrounding spaces are trimmed before the key is stored.
  const app::Outcome saved = call("byok_save_api_key", json::Value{{"provider", "alibaba"}, {"apiKey", " sk-é12 "}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // One provider goes by three names: `alibaba` in commands and summaries, `alibaba-us-global` as
  // the credential account, and `alibabaUsGlobal` in the settings file.
  EXPECT_EQ(memory->item(service, "alibaba-us-global"), "sk-é12");
  // The length counts characters, not bytes: "sk-é12" is 6 characters but 7 bytes in UTF-8.
  EXPECT_EQ(saved.value["providers"][4]["apiKeyLength"], 6);
  EXPECT_EQ(saved.value["providers"][4]["apiKeyConfigured"], true);
  EXPECT_EQ(test_support::read_text(settings_file()).find("sk-"), std::string::npos);
  // The store's cached key has to follow each change, or later work would use a key that has been
  // replaced or removed.
  EXPECT_EQ(byok->cached_key(AiProvider::kAlibaba).value(), "sk-é12");

  const app::Outcome removed = call("byok_remove_api_key", json::Value{{"provider", "alibaba"}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_FALSE(memory->item(service, "alibaba-us-global").has_value());
  EXPECT_EQ(removed.value["providers"][4]["apiKeyLength"], 0);
  // The outer `value()` shows the lookup itself succeeded; the empty optional inside means there
  // is no key.
  EXPECT_FALSE(byok->cached_key(AiProvider::kAlibaba).value().has_value());
  EXPECT_EQ(events("byok-settings-changed").size(), 2u);
}

TEST_F(ByokCommands, SelectionsReachThePlatformsCopyAndThenTheFile) {
  signed_in();
  // Only POST is given an answer, because a selection sends the new settings without first
  // fetching the platform's copy.
  answer("POST", "me/debug-ai-preferences", 200, "{}");
  const auto select = [this](const char* command, json::Value args) {
    const app::Outcome outcome = call(command, args);
    EXPECT_TRUE(outcome.ok) << command << " " << outcome.value.dump();
    return outcome.value;
  };
  json::Value summary = select("byok_select_provider", json::Value{{"provider", "openrouter"}});
  EXPECT_EQ(summary["activeProvider"], "openrouter");
  EXPECT_EQ(json::Value::parse(sent("me/debug-ai-preferences").back().body)["activeProvider"], "openrouter");

  summary = select("byok_select_model", json::Value{{"provider", "groq"}, {"model", " openai/gpt-oss-20b\t"}});
  EXPECT_EQ(summary["providers"][0]["selectedModel"], "openai/gpt-oss-20b");
  // No effort has been chosen for this model yet, so the summary shows its default.
  EXPECT_EQ(summary["providers"][0]["reasoningEffort"], "medium");
  summary = select("byok_select_reasoning_effort",
                   json::Value{{"provider", "groq"}, {"model", "openai/gpt-oss-20b"}, {"reasoningEffort", " high "}});
  EXPECT_EQ(summary["providers"][0]["reasoningEffort"], "high");
  // Efforts are kept per model id, so the choice belongs to this model and not to the provider as
  // a whole.
  EXPECT_EQ(json::Value::parse(sent("me/debug-ai-preferences").back().body)["providers"]["groq"]["reasoningEfforts"],
            json::Value::parse(R"({"openai/gpt-oss-20b":"high"})"));

  // An effort for a model that is no longer the selected one changes nothing anywhere.
  const std::string before = test_support::read_text(settings_file());
  const std::size_t posts = sent("me/debug-ai-preferences").size();
  // The selected groq model is `openai/gpt-oss-20b`, so a request naming another one comes from an
  // outdated page. It is refused before the platform or the file is touched.
  const app::Outcome stale = call("byok_select_reasoning_effort", json::Value{{"provider", "groq"},
                                                                              {"model", "qwen/qwen3.8-27b"},
                                                                              {"reasoningEffort", "low"}});
  EXPECT_EQ(stale.value, kSelectedModelChanged);
  EXPECT_EQ(sent("me/debug-ai-preferences").size(), posts);
  EXPECT_EQ(test_support::read_text(settings_file()), before);

  // Gives alibaba a model, so that the next step has something to clear.
  select("byok_select_model", json::Value{{"provider", "alibaba"}, {"model", "qwen-plus"}});
  summary = select("byok_save_api_base_url",
                   json::Value{{"provider", "alibaba"}, {"apiBaseUrl", " https://WS-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1/ "}});
  // The host is normalized before it is saved: spaces and the final slash go, and "WS-1" becomes
  // "ws-1".
  EXPECT_EQ(summary["providers"][4]["apiBaseUrl"], "https://ws-1.us-east-1.maas.aliyuncs.com/compatible-mode/v1");
  // Changing the host drops the selected model, so one has to be chosen again for the new host.
  EXPECT_EQ(summary["providers"][4]["selectedModel"], "");
  const json::Value written = json::Value::parse(test_support::read_text(settings_file()));
  EXPECT_EQ(written["activeProvider"], "openrouter");
  EXPECT_EQ(written["alibabaUsGlobal"]["selectedModel"], "");
  EXPECT_EQ(written["groq"]["reasoningEfforts"]["openai/gpt-oss-20b"], "high");
  // One event for each successful change: the provider, the groq model, the effort, the alibaba
  // model and the host. The refused effort adds none.
  EXPECT_EQ(events("byok-settings-changed").size(), 5u);

  // The platform's refusal is the reply, and the file stays as it was.
  const std::string kept = test_support::read_text(settings_file());
  answer("POST", "me/debug-ai-preferences", 503, R"({"code":"SERVICE_UNAVAILABLE"})");
  // The change goes to the platform first and to the file only after it is accepted, so a 503
  // leaves the two in agreement.
  EXPECT_FALSE(call("byok_select_provider", json::Value{{"provider", "gemini"}}).ok);
  EXPECT_EQ(test_support::read_text(settings_file()), kept);
}

}  // namespace
}  // namespace kestro::ai
