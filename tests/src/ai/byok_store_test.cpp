// The own-key settings file: reading rules, the written bytes and mode, the move of legacy keys
// into the credential store, the summary, and the platform's debug copy applied and built.
#include "src/ai/byok_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/ai/errors.h"
#include "tests/support/temp_folder.h"

namespace kestro::ai {
namespace {

namespace fs = std::filesystem;

// The settings file names the credential service its key lengths belong to. Lengths and model
// lists count only when that name equals this one, so test texts that expect them to survive must
// carry it.
constexpr const char* kService = "com.kestro.app.byok";

// Runs the settings functions on a real file in a temporary folder, with the credential store
// replaced by a map and the event channel by a vector. The callbacks capture this, so they are
// valid only while the fixture lives.
class ByokFile : public ::testing::Test {
 protected:
  // The data directory is named here but not created. That leaves the missing-file case as the
  // starting point, and put() creates the directory when a test wants a file.
  ByokFile() {
    files.data_directory = folder.path() / "data";
    files.service = kService;
    files.write_key = [this](std::string_view account, std::string_view key) -> Status {
      ++key_writes;
      // A refusal returns before the map is touched, so a failed write leaves no key behind. The
      // text is distinctive because a test expects it to come back unchanged from write_settings.
      if (refuse_keys) return Err(std::string("Could not verify the saved credential"));
      // The arguments are views that need not outlive the call, so both are copied into owning
      // strings.
      keys[std::string(account)] = std::string(key);
      return {};
    };
    files.remove_key = [this](std::string_view account) -> Status {
      keys.erase(std::string(account));
      return {};
    };
    files.emit = [this](std::string_view event, const json::Value& payload) -> Status {
      events.emplace_back(std::string(event), payload);
      return {};
    };
  }

  // Dereferences data_directory, which must therefore be set; the constructor does that.
  fs::path path() const { return *files.data_directory / "byok.json"; }
  // May be called repeatedly: creating a directory that exists is no error, and the loops below
  // rely on each call replacing the text before it.
  void put(const std::string& text) {
    fs::create_directories(*files.data_directory);
    test_support::write_text(path(), text);
  }
  std::string file() const { return test_support::read_text(path()); }
  // Writes holding the store's state, as the commands do.
  Status write(StoredByokSettings& settings) {
    // The held state is a local, so it stays held until write_settings has returned. The settings
    // go in by reference because a write that moves legacy keys also corrects their lengths, which
    // the caller can then inspect.
    auto state = store.hold();
    if (!state.ok()) return Err(state.error());
    return write_settings(files, *state, settings);
  }
  // Records a failed read as a test failure but still hands back defaults, so the test can run on.
  // Tests that expect a failing read call read_settings themselves.
  StoredByokSettings read() {
    auto read = read_settings(files);
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? *read : StoredByokSettings{};
  }

  test_support::TempFolder folder;
  ByokFiles files;
  ByokStore store;
  std::map<std::string, std::string> keys;
  int key_writes = 0;
  // Must be set before the write under test; from then on write_key fails for any account.
  bool refuse_keys = false;
  std::vector<std::pair<std::string, json::Value>> events;
};

TEST_F(ByokFile, WithoutAFileTheDefaultsApplyAndNothingIsReady) {
  const StoredByokSettings settings = read();
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(settings.credential_service, kService);
  // This text has its object keys in alphabetical order, while the provider array follows the
  // order of AiProvider. Groq alone starts with a model, so it alone has an effort and a list of
  // supported ones; the others show null and an empty list. Without a key even Groq is not ready.
  EXPECT_EQ(json::to_compact(summarise(settings)),
            R"({"activeProvider":"groq","providers":[)"
            R"({"apiBaseUrl":null,"apiKeyConfigured":false,"apiKeyLength":0,"cachedModels":[],"id":"groq","ready":false,)"
            R"("reasoningEffort":"none","selectedModel":"qwen/qwen3.6-27b","supportedReasoningEfforts":["none","default"]},)"
            R"({"apiBaseUrl":null,"apiKeyConfigured":false,"apiKeyLength":0,"cachedModels":[],"id":"openai","ready":false,)"
            R"("reasoningEffort":null,"selectedModel":"","supportedReasoningEfforts":[]},)"
            R"({"apiBaseUrl":null,"apiKeyConfigured":false,"apiKeyLength":0,"cachedModels":[],"id":"openrouter","ready":false,)"
            R"("reasoningEffort":null,"selectedModel":"","supportedReasoningEfforts":[]},)"
            R"({"apiBaseUrl":null,"apiKeyConfigured":false,"apiKeyLength":0,"cachedModels":[],"id":"gemini","ready":false,)"
            R"("reasoningEffort":null,"selectedModel":"","supportedReasoningEfforts":[]},)"
            R"({"apiBaseUrl":null,"apiKeyConfigured":false,"apiKeyLength":0,"cachedModels":[],"id":"alibaba","ready":false,)"
            R"("reasoningEffort":null,"selectedModel":"","supportedReasoningEfforts":[]}]})");
}

TEST_F(ByokFile, TheWrittenFileIsPrivatePrettyJsonInItsKeyOrderWithoutKeys) {
  // The input mixes known fields with two unknown ones, "unknown" and "future". Both are tolerated
  // on reading and gone after the write. The service matches, so Alibaba's key length of 4 is
  // kept.
  put(std::string(R"({"credentialService":")") + kService +
      R"(","unknown":1,"activeProvider":"alibaba","alibabaUsGlobal":{"selectedModel":"qwen-max","apiKeyLength":4,)"
      R"("apiBaseUrl":"https://ws.us-east-1.maas.aliyuncs.com/compatible-mode/v1","future":[1]},)"
      R"("groq":{"reasoningEfforts":{"openai/gpt-oss-20b":"low"},"cachedModels":["qwen/a"]}})");
  StoredByokSettings settings = read();
  ASSERT_TRUE(write(settings).ok());
  // Providers missing from the input are written out in full with null and empty values, and groq
  // comes last. Its apiKeyLength becomes 1 because its input had a model list but no length, and
  // its selectedModel is empty because the groq object was present without one. The text ends at
  // the closing brace, with no newline.
  EXPECT_EQ(file(), std::string("{\n  \"credentialService\": \"") + kService + R"(",
  "activeProvider": "alibaba",
  "openai": {
    "apiBaseUrl": null,
    "apiKeyLength": 0,
    "cachedModels": [],
    "reasoningEfforts": {},
    "selectedModel": ""
  },
  "openrouter": {
    "apiBaseUrl": null,
    "apiKeyLength": 0,
    "cachedModels": [],
    "reasoningEfforts": {},
    "selectedModel": ""
  },
  "gemini": {
    "apiBaseUrl": null,
    "apiKeyLength": 0,
    "cachedModels": [],
    "reasoningEfforts": {},
    "selectedModel": ""
  },
  "alibabaUsGlobal": {
    "apiBaseUrl": "https://ws.us-east-1.maas.aliyuncs.com/compatible-mode/v1",
    "apiKeyLength": 4,
    "cachedModels": [],
    "reasoningEfforts": {},
    "selectedModel": "qwen-max"
  },
  "groq": {
    "apiBaseUrl": null,
    "apiKeyLength": 1,
    "cachedModels": [
      "qwen/a"
    ],
    "reasoningEfforts": {
      "openai/gpt-oss-20b": "low"
    },
    "selectedModel": ""
  }
})");
  // The struct keyword is needed because a function named stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. 0600 means the owner may read
  // and write, while group and others have no access, whatever the umask of the test run.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each row is a whole settings file, followed by what one provider in it must look like after
// reading.
TEST_F(ByokFile, ReadingRules) {
  struct Case {
    const char* text;
    AiProvider provider;
    const char* selected;
    std::uint64_t key_length;
    std::size_t models;
  };
  const std::string same = std::string(R"("credentialService":")") + kService + R"(",)";
  // The array row lists the values in the order of the written fields, with the legacy key second:
  // base, key, key length, models, efforts, selected model. The key " abc " gives a length of 5,
  // spaces included, over the stored 0. It counts although the service is "x", because the key
  // itself is in the file and depends on no credential store.
  const Case cases[] = {
      // The Groq default applies only when the whole key is missing.
      {R"({"groq":{}})", AiProvider::kGroq, "", 0, 0},
      {R"({"openai":{"selectedModel":"gpt-4o"}})", AiProvider::kGroq, "qwen/qwen3.6-27b", 0, 0},
      // A model list without a key length counts as a key.
      {R"({"credentialService":"com.kestro.app.byok","openai":{"cachedModels":["gpt-4o"]}})", AiProvider::kOpenAi, "",
       1, 1},
      // Another service, or none: key lengths and model lists are dropped.
      {R"({"credentialService":"other.byok","openai":{"apiKeyLength":9,"cachedModels":["gpt-4o"]}})",
       AiProvider::kOpenAi, "", 0, 0},
      {R"({"openai":{"apiKeyLength":9,"cachedModels":["gpt-4o"],"selectedModel":" gpt-4o"}})", AiProvider::kOpenAi,
       " gpt-4o", 0, 0},
      // The array form, the legacy key in its place; its length counts untrimmed.
      {R"({"credentialService":"x","gemini":[null," abc ",0,[],{},"gemini-pro"]})", AiProvider::kGemini,
       "gemini-pro", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    const StoredByokSettings settings = read();
    // The comparison is exact, so " gpt-4o" must keep its leading space: reading does not trim
    // model names.
    EXPECT_EQ(settings.provider(c.provider).selected_model, c.selected);
    EXPECT_EQ(settings.provider(c.provider).api_key_length, c.key_length);
    EXPECT_EQ(settings.provider(c.provider).cached_models.size(), c.models);
  }
}

TEST_F(ByokFile, AFileThatCannotBeReadIsAnErrorAndIsNeverReplaced) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  // The rows fail for different reasons: a repeated key, even with equal values, a text cut short,
  // an unknown provider name and a negative length. Each contains a key, so an error message that
  // quoted its input would be caught.
  const Case cases[] = {
      {R"({"groq":{"apiKey":"sk-live-SECRET","apiKey":"sk-live-SECRET"}})", "Could not read local BYOK settings: "},
      {R"({"groq":{"apiKey":"sk-live-SECRET",)", "Could not read local BYOK settings: "},
      {R"({"groq":{"apiKey":"sk-live-SECRET"},"activeProvider":"mistral"})", "Could not read local BYOK settings: "},
      {R"({"openai":{"apiKeyLength":-1,"apiKey":"sk-live-SECRET"}})", "Could not read local BYOK settings: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    // Calls read_settings directly, since the fixture's read() would report the expected error as
    // a failure.
    auto read = read_settings(files);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
    // Error texts may be shown or logged, so they must not repeat any part of a key.
    EXPECT_EQ(read.error().find("SECRET"), std::string::npos) << read.error();
    EXPECT_NE(read.error().find("line 1"), std::string::npos) << read.error();
    EXPECT_EQ(file(), c.text);
  }
  // Anything but a missing file is an error too, not the defaults a write would put in its place.
  fs::remove(path());
  // A directory under the file's name exists but cannot be read as text, which separates an
  // unreadable file from a missing one.
  fs::create_directories(path());
  auto folder_read = read_settings(files);
  ASSERT_FALSE(folder_read.ok());
  // The callback itself reports success, so the failure has to come from change_settings. Were the
  // read error treated as a missing file, the defaults would be written over whatever is there.
  EXPECT_FALSE(change_settings(files, store, [](StoredByokSettings&, KeyCache&) { return Status{}; }).ok());
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(ByokFile, ALegacyKeyMovesTrimmedIntoTheCredentialStoreOnTheNextWrite) {
  // Three legacy keys with three outcomes: one padded with spaces, one blank, and one for a
  // provider whose key the store will already know. The foreign service name does not stop the
  // keys from being moved.
  put(R"({"credentialService":"old.byok","alibabaUsGlobal":{"apiKey":" abc "},"openai":{"apiKey":"  "},)"
      R"("gemini":{"apiKey":"xyz"}})");
  // Recorded before the write, so that for Gemini the store's "known-key" competes with the file's
  // "xyz".
  ASSERT_TRUE(store.record_key("gemini", "known-key").ok());
  StoredByokSettings settings = read();
  // Before the move the length is that of the raw text: " abc " has 5 characters.
  EXPECT_EQ(settings.alibaba.api_key_length, 5u);
  // Index 4 is Alibaba. A key still lying in the file already counts as configured.
  EXPECT_TRUE(summarise(settings).providers[4].api_key_configured);

  ASSERT_TRUE(write(settings).ok());
  // Blank: nothing stored. Known to this process: that key wins, nothing stored.
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"alibaba-us-global", "abc"}}));
  // The write has updated the caller's settings: " abc " was stored as "abc", so 5 became 3.
  EXPECT_EQ(settings.alibaba.api_key_length, 3u);
  EXPECT_EQ(settings.openai.api_key_length, 0u);
  // 9 is the length of "known-key"; the file's "xyz" would have given 3.
  EXPECT_EQ(settings.gemini.api_key_length, 9u);
  // The move also fills the process's own cache and counts as the first change of that key, hence
  // version 1.
  EXPECT_EQ(store.cached_key(AiProvider::kAlibaba).value(), "abc");
  EXPECT_EQ(store.key_version("alibaba-us-global").value(), 1u);
  // The closing quote is part of the search, as a plain apiKey would also match the apiKeyLength
  // fields that belong in the file.
  EXPECT_EQ(file().find("apiKey\""), std::string::npos);
  // The length survives a fresh read because the write replaced "old.byok" with the current
  // service; under the old name it would be dropped to 0.
  EXPECT_EQ(read().alibaba.api_key_length, 3u);
}

TEST_F(ByokFile, AFailedKeyWriteEndsTheWriteWithItsTextAndTheFileKeepsItsKey) {
  const std::string legacy = R"({"groq":{"apiKey":"gsk_SECRET"}})";
  put(legacy);
  refuse_keys = true;
  StoredByokSettings settings = read();
  auto written = write(settings);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Could not verify the saved credential");
  // The credential store has to accept the key before the file changes. In the opposite order a
  // refusal would lose the only copy of the key.
  EXPECT_EQ(file(), legacy);

}

TEST_F(ByokFile, ReadinessNeedsModelKeyAndForAlibabaAnApiBase) {
  struct Case {
    AiProvider provider;
    const char* model;
    std::uint64_t key_length;
    const char* base;  // nullptr: none
    bool ready;
  };
  // Readiness asks only that the API base is not blank. The last row passes with a host that is
  // not Alibaba's, because the host rules are applied elsewhere.
  const Case cases[] = {
      {AiProvider::kOpenAi, "gpt-4o", 3, nullptr, true},
      {AiProvider::kOpenAi, "  ", 3, nullptr, false},
      {AiProvider::kOpenAi, "gpt-4o", 0, nullptr, false},
      {AiProvider::kAlibaba, "qwen-max", 3, nullptr, false},
      {AiProvider::kAlibaba, "qwen-max", 3, "   ", false},
      {AiProvider::kAlibaba, "qwen-max", 3, " https://a.example ", true},
  };
  for (const Case& c : cases) {
    StoredByokSettings settings;
    StoredProviderSettings& stored = settings.provider(c.provider);
    stored.selected_model = c.model;
    stored.api_key_length = c.key_length;
    // A null base leaves the optional unset, which keeps "no base" and "blank base" apart as two
    // cases.
    if (c.base) stored.api_base_url = c.base;
    // The summary lists the providers in enum order, so the enum value serves as the index.
    const ProviderSummary summary = summarise(settings).providers[static_cast<std::size_t>(c.provider)];
    EXPECT_EQ(summary.ready, c.ready) << c.model << " " << (c.base ? c.base : "none");
  }
}

TEST_F(ByokFile, PlatformPreferencesAreCheckedAndCopiedProviderByProvider) {
  struct Case {
    const char* preferences;
    const char* error;  // nullptr: applied
  };
  // The first row also carries apiKey, apiKeyLength and cachedModels, which must be ignored, and
  // an entry under "alibaba-us-global", which is not the name used in preferences and so has no
  // effect. Of the refused models, "openai/gpt-oss-120b" is well formed but not accepted for Groq,
  // while "qwen/a b" already fails the character rule, hence the different errors.
  const Case cases[] = {
      {R"({"activeProvider":"openai","providers":{"groq":{"selectedModel":"qwen/qwen3.8-27b",)"
       R"("reasoningEfforts":{"qwen/qwen3.8-27b":"high"},"apiKey":"x","apiKeyLength":7,"cachedModels":["m"]},)"
       R"("openai":{"selectedModel":""},"alibaba-us-global":{"selectedModel":"qwen-max"}}})",
       nullptr},
      {R"({"activeProvider":"groq","providers":{"groq":{"selectedModel":"openai/gpt-oss-120b"}}})",
       "INVALID_PLATFORM_RESPONSE"},
      {R"({"activeProvider":"groq","providers":{"groq":{"selectedModel":"qwen/a b"}}})", "Choose a valid AI model"},
      {R"({"activeProvider":"groq","providers":{"openai":{"apiBaseUrl":"https://x.example"}}})",
       "API Host is only configurable for Alibaba Cloud"},
      {R"({"activeProvider":"mistral","providers":{}})", "INVALID_PLATFORM_RESPONSE"},
      {R"({"providers":{}})", "INVALID_PLATFORM_RESPONSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferences);
    // Fresh settings for each row, so that nothing from a refused one reaches the next.
    StoredByokSettings settings;
    // These values show the three outcomes: OpenAI's model is overwritten by an empty one, Groq's
    // key length is left alone, and Alibaba's model stays because no entry names it.
    settings.openai.selected_model = "gpt-4o";
    settings.groq.api_key_length = 3;
    settings.alibaba.selected_model = "qwen-plus";
    const Status applied = apply_preferences(settings, json::Value::parse(c.preferences));
    if (c.error) {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error(), c.error);
      continue;
    }
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(settings.active_provider, AiProvider::kOpenAi);
    EXPECT_EQ(settings.groq.selected_model, "qwen/qwen3.8-27b");
    // Still the local 3, not the 7 from the preferences: what is known about keys and cached
    // models stays with this machine.
    EXPECT_EQ(settings.groq.api_key_length, 3u);
    EXPECT_TRUE(settings.groq.cached_models.empty());
    EXPECT_EQ(configured_reasoning_effort(settings, AiProvider::kGroq, "qwen/qwen3.8-27b"), "high");
    // An empty model is a valid choice and clears the one set before.
    EXPECT_EQ(settings.openai.selected_model, "");
    EXPECT_EQ(settings.alibaba.selected_model, "qwen-plus");
  }
}

TEST_F(ByokFile, ThePreferencePayloadCarriesNoKeyAndKeepsItsOrder) {
  StoredByokSettings settings;
  settings.active_provider = AiProvider::kAlibaba;
  // The key, its length and the cached models are filled in so that a leak of any of them would
  // change the text below.
  settings.alibaba.api_key = "SECRET";
  settings.alibaba.api_key_length = 6;
  settings.alibaba.api_base_url = "https://ws.us-east-1.maas.aliyuncs.com/compatible-mode/v1";
  settings.groq.reasoning_efforts["openai/gpt-oss-20b"] = "high";
  settings.groq.cached_models = {"qwen/a"};
  // write_compact keeps the order in which the payload was built, unlike the alphabetical summary.
  // Groq comes first here though the file puts it last, and Alibaba is called "alibaba", not
  // "alibabaUsGlobal".
  EXPECT_EQ(json::write_compact(preference_payload(settings)),
            R"({"activeProvider":"alibaba","providers":{)"
            R"("groq":{"selectedModel":"qwen/qwen3.6-27b","apiBaseUrl":null,"reasoningEfforts":{"openai/gpt-oss-20b":"high"}},)"
            R"("openai":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("openrouter":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("gemini":{"selectedModel":"","apiBaseUrl":null,"reasoningEfforts":{}},)"
            R"("alibaba":{"selectedModel":"","apiBaseUrl":"https://ws.us-east-1.maas.aliyuncs.com/compatible-mode/v1",)"
            R"("reasoningEfforts":{}}}})");
}

}  // namespace
}  // namespace kestro::ai
