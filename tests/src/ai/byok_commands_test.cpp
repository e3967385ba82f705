// The own-key commands: in the release configuration each refuses where it must, touching no file,
// credential or network; in the debug configuration the sync with the platform's debug copy and
// the key commands.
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
  EXPECT_FALSE(appconfig::build_configuration().byok_enabled());
  signed_in();
  answer("GET", "me/debug-ai-preferences", 200, "null");
  const std::size_t secret_calls = faults->calls.load();
  const std::size_t requests = platform.requests().size();
  struct Case {
    const char* command;
    json::Value args;
    bool refused_by_arguments;
  };
  const Case cases[] = {
      {"byok_settings", json::Value::object(), false},
      {"byok_save_api_key", json::Value{{"provider", "openai"}, {"apiKey", "sk-SECRET"}}, false},
      {"byok_remove_api_key", json::Value{{"provider", "alibaba"}}, false},
      {"byok_save_api_key", json::Value{{"provider", "mistral"}, {"apiKey", "sk-SECRET"}}, true},
      {"byok_save_api_key", json::Value{{"provider", "openai"}}, true},
      {"byok_remove_api_key", json::Value{{"provider", "alibaba-us-global"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const app::Outcome refused = call(c.command, c.args, kRelease);
    ASSERT_FALSE(refused.ok);
    const std::string error = refused.value.get<std::string>();
    if (c.refused_by_arguments) {
      EXPECT_NE(error, kByokDebugOnly);
      EXPECT_NE(error.find(c.command), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, kByokDebugOnly);
    }
    EXPECT_EQ(error.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(faults->calls.load(), secret_calls);
  EXPECT_EQ(platform.requests().size(), requests);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(windows->sent().empty());
}

TEST_F(ByokCommands, WithoutACopyOnThePlatformTheLocalSettingsAreSentAndTheFileStaysUnwritten) {
  signed_in();
  answer("GET", "me/debug-ai-preferences", 200, "null");
  answer("POST", "me/debug-ai-preferences", 200, R"({"ignored":true})");
  const app::Outcome synced = call("byok_settings", json::Value::object());
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  ASSERT_EQ(sent("me/debug-ai-preferences").size(), 2u);
  EXPECT_EQ(sent("me/debug-ai-preferences")[1].body,
            R"({"activeProvider":"groq","providers":{)"
            R"("groq":{"selectedModel":"qwen/qwen3.6-27b","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("openai":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("openrouter":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("gemini":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("alibaba":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}}}})");
  EXPECT_FALSE(fs::exists(settings_file()));
  ASSERT_EQ(events("byok-settings-changed").size(), 1u);
  EXPECT_EQ(events("byok-settings-changed")[0], synced.value);
  EXPECT_EQ(synced.value["activeProvider"], "groq");
}

TEST_F(ByokCommands, ThePlatformsCopyReplacesTheLocalChoicesAndMovesALegacyKey) {
  signed_in();
  fs::create_directories(data());
  test_support::write_text(settings_file(), R"({"openai":{"apiKey":"sk-SECRET","selectedModel":"gpt-4o"}})");
  answer("GET", "me/debug-ai-preferences", 200,
         R"({"activeProvider":"openai","providers":{"openai":{"selectedModel":"gpt-4.1"}}})");
  const app::Outcome synced = call("byok_settings", json::Value::object());
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  EXPECT_EQ(synced.value["activeProvider"], "openai");
  EXPECT_EQ(synced.value["providers"][1]["selectedModel"], "gpt-4.1");
  EXPECT_EQ(synced.value["providers"][1]["apiKeyLength"], 9);
  EXPECT_EQ(sent("me/debug-ai-preferences").size(), 1u);
  const std::string written = test_support::read_text(settings_file());
  EXPECT_EQ(written.find("SECRET"), std::string::npos);
  EXPECT_NE(written.find("\"gpt-4.1\""), std::string::npos);
  const std::string service = platform::SystemCredentials::for_app(platform::kByokStoreName, nullptr).service();
  EXPECT_EQ(memory->item(service, "openai"), "sk-SECRET");

  // A model the provider does not take: the file keeps what it had.
  answer("GET", "me/debug-ai-preferences", 200,
         R"({"activeProvider":"groq","providers":{"groq":{"selectedModel":"openai/gpt-oss-120b"}}})");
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
  faults->altered_writes.insert("groq");
  const app::Outcome failed = call("byok_settings", json::Value::object());
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, platform::kCredentialVerificationFailed);
  EXPECT_EQ(test_support::read_text(settings_file()), legacy);
  // The key went to the platform nowhere: the payload carries none.
  EXPECT_EQ(sent("me/debug-ai-preferences").at(1).body.find("SECRET"), std::string::npos);
  EXPECT_TRUE(events("byok-settings-changed").empty());
}

TEST_F(ByokCommands, KeysAreSavedAndRemovedInTheCredentialStoreWithTheFileInStep) {
  const std::string service = platform::SystemCredentials::for_app(platform::kByokStoreName, nullptr).service();
  const app::Outcome saved = call("byok_save_api_key", json::Value{{"provider", "alibaba"}, {"apiKey", " sk-é12 "}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(memory->item(service, "alibaba-us-global"), "sk-é12");
  EXPECT_EQ(saved.value["providers"][4]["apiKeyLength"], 6);
  EXPECT_EQ(saved.value["providers"][4]["apiKeyConfigured"], true);
  EXPECT_EQ(test_support::read_text(settings_file()).find("sk-"), std::string::npos);
  EXPECT_EQ(byok->cached_key(AiProvider::kAlibaba).value(), "sk-é12");

  const app::Outcome removed = call("byok_remove_api_key", json::Value{{"provider", "alibaba"}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_FALSE(memory->item(service, "alibaba-us-global").has_value());
  EXPECT_EQ(removed.value["providers"][4]["apiKeyLength"], 0);
  EXPECT_FALSE(byok->cached_key(AiProvider::kAlibaba).value().has_value());
  EXPECT_EQ(events("byok-settings-changed").size(), 2u);
}

}  // namespace
}  // namespace kestro::ai
