// The capture profile: loaded once, repaired (default model, legacy CV, damaged file), and the
// status built from it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/time/clock.h"
#include "src/capture_answers/autopilot_commands.h"
#include "src/capture_answers/capture_profile.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/capture_answers/quiet_host.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::write_text;

// The application as the status command sees it: only the answer road matters.
class StatusHost final : public testing::QuietHost {
 public:
  // Without a second argument the host has no own key to offer, which the status shows as
  // "apiKeyConfigured":false.
  explicit StatusHost(bool cloud, std::optional<ai::OwnKeyModel> own_key = std::nullopt)
      : cloud_(cloud), own_key_(std::move(own_key)) {}
  bool uses_cloud() override { return cloud_; }
  std::optional<ai::OwnKeyModel> ready_own_key_model() override { return own_key_; }

 private:
  bool cloud_;
  std::optional<ai::OwnKeyModel> own_key_;
};

// Runs the load against a folder, clock and telemetry client of its own. GoogleTest builds a new
// fixture for each test, so profile_ starts empty in each and no file is left over from another.
class CaptureProfile : public ::testing::Test {
 protected:
  fs::path file() const { return folder_.path() / "autopilot-profile.json"; }

  // Loads into the runtime as the status command does, and gives the status.
  AutopilotStatus load() {
    // The load fills profile_ when it is empty and keeps it when it is not. A test that wants the
    // file read again after a successful load must reset profile_ first; after a failed load it is
    // still empty.
    ensure_profile_loaded(folder_.path(), profile_, clock_);
    return status_from_runtime(profile_, false, true);
  }

  // The messages logged so far.
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    // Events sent under another operation are left out, so an empty result means that nothing was
    // reported under "native_callback".
    for (const auto& event : client_->events_for("native_callback")) messages.push_back(event.message);
    return messages;
  }

  test_support::TempFolder folder_;
  // No test moves this clock, so the id of a migrated CV ends in the same 1700000000000000000 each
  // time.
  time::ManualClock clock_;
  std::optional<AutopilotProfile> profile_;
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  // Declared after client_ because members are initialised in order of declaration: the guard
  // needs the client to exist. Destruction runs the other way, so the guard goes first.
  telemetry::ClientGuard installed_{client_};
};

TEST_F(CaptureProfile, WithoutAFileTheStatusCommandReportsTheDefaults) {
  async::Runtime runtime;
  AutopilotContext context;
  context.store = std::make_shared<AutopilotStore>();
  context.data_directory = folder_.path();
  // The context and its store stay the same over both rounds; the host is what changes, and
  // "cloudConfigured" has to follow it.
  for (const bool configured : {true, false}) {
    context.host = std::make_shared<StatusHost>(configured);
    auto status = async::block_on(runtime, autopilot_status(context), 10s);
    // An ASSERT, since the next check dereferences the result and must not run on a failed one.
    ASSERT_TRUE(status.ok()) << status.error();
    // The whole text is compared, so the order of the keys and each default are fixed here. A
    // field added to the status has to be added here too.
    EXPECT_EQ(json::to_compact(*status),
              std::string(R"({"cloudConfigured":)") + (configured ? "true" : "false") +
                  R"(,"apiKeyConfigured":false,"customInstructions":"","materials":[],"mode":"auto",)"
                  R"("answerStyle":"auto","model":"qwen/qwen3.6-27b","profileConfigured":false,"sessionReady":false,)"
                  R"("supportedOutputLanguages":null,"thinkingLevel":"minimal"})");
  }
  EXPECT_TRUE(fs::is_empty(folder_.path())) << "nothing is created";
  // A missing file is the normal state before the first save, so it is not logged as a failure.
  EXPECT_TRUE(logged().empty());
}

// A debug build's own key that answers in place of the cloud road: the status says so, with the
// languages its model writes (a qwen model's fourteen; any for the others).
TEST_F(CaptureProfile, TheStatusReportsTheOwnKeyThatAnswersInPlaceOfTheCloud) {
  async::Runtime runtime;
  AutopilotContext context;
  context.store = std::make_shared<AutopilotStore>();
  context.data_directory = folder_.path();
  struct Case {
    ai::OwnKeyModel own_key;
    // Compact JSON text, so that a list and null can be compared in the same way.
    const char* languages;
  };
  for (const Case& c : {Case{{ai::AiProvider::kGroq, "qwen/qwen3.6-27b"},
                             R"(["ar","de","en","es","fr","id","it","ja","ko","pt","ru","th","vi","zh"])"},
                        Case{{ai::AiProvider::kOpenAi, "gpt-5.5"}, "null"}}) {
    SCOPED_TRACE(c.own_key.model);
    // The host says no to the cloud and offers a key. The two flags are separate: a ready key sets
    // "apiKeyConfigured" and leaves "cloudConfigured" false.
    context.host = std::make_shared<StatusHost>(false, c.own_key);
    auto status = async::block_on(runtime, autopilot_status(context), 10s);
    ASSERT_TRUE(status.ok()) << status.error();
    const json::Value shown = json::to_value(*status);
    EXPECT_EQ(shown.at("cloudConfigured"), false);
    EXPECT_EQ(shown.at("apiKeyConfigured"), true);
    // Comparing the written text checks the order of the languages as well as which ones are
    // there.
    EXPECT_EQ(json::write_compact(shown.at("supportedOutputLanguages")), c.languages);
  }
}

TEST_F(CaptureProfile, ALoadRewritesTheFileOnlyWhenTheModelOrALegacyCvChangedIt) {
  const std::string pid = std::to_string(::getpid());
  // The id is made of the process id and the clock's time in nanoseconds, so the expected text has
  // to be put together while the test runs.
  const std::string cv_id = "legacy-cv-" + pid + "-1700000000000000000";
  const std::string material = R"({"id":"m1","fileName":"notes.md","mimeType":"text/markdown","localFileName":"m1.md"})";
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> rewritten;  // none: the file keeps its bytes
    std::vector<std::string> material_ids;
    bool cv_written;
  };
  // A missing model gets the default in memory without a save, while a different one, such as
  // "gpt-4o", is replaced and saved with the defaults written out. A legacy CV is migrated when it
  // has both name and text and there are no materials yet. A text without a name is dropped by the
  // rewrite, a name without a text causes no rewrite, and beside documents the legacy keys stay in
  // the file unused.
  const Case cases[] = {
      {"only instructions", R"({"customInstructions":"Be brief"})", std::nullopt, {}, false},
      {"another model", R"({"model":"gpt-4o","customInstructions":"Be brief","cvText":"orphan"})",
       "{\n  \"materials\": [],\n  \"customInstructions\": \"Be brief\",\n  \"mode\": \"auto\",\n"
       "  \"answerStyle\": \"auto\",\n  \"model\": \"qwen/qwen3.6-27b\",\n  \"thinkingLevel\": \"minimal\"\n}",
       {},
       false},
      {"a legacy CV", R"({"cvFileName":"cv.pdf","cvText":"Ten years of C++","mode":"quiz"})",
       "{\n  \"materials\": [\n    {\n      \"id\": \"" + cv_id +
           "\",\n      \"fileName\": \"cv.pdf\",\n      \"mimeType\": \"text/plain\",\n"
           "      \"localFileName\": \"" + cv_id + ".txt\"\n    }\n  ],\n  \"customInstructions\": \"\",\n"
           "  \"mode\": \"quiz\",\n  \"answerStyle\": \"auto\",\n  \"model\": \"qwen/qwen3.6-27b\",\n"
           "  \"thinkingLevel\": \"minimal\"\n}",
       {cv_id},
       true},
      {"half a legacy CV", R"({"cvFileName":"cv.pdf"})", std::nullopt, {}, false},
      {"a legacy CV beside documents", R"({"materials":[)" + material + R"(],"cvFileName":"cv.pdf","cvText":"x"})",
       std::nullopt, {"m1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one cv_id, so the CV file written by one would still be found by those after
    // it.
    fs::remove_all(folder_.path() / "ai-materials");
    write_text(file(), c.stored);
    // Without this the load would keep the profile of the case before and not look at the new
    // file.
    profile_.reset();
    const AutopilotStatus status = load();
    EXPECT_TRUE(status.profile_configured);
    EXPECT_EQ(status.model, "qwen/qwen3.6-27b");
    // Where no rewrite is expected the file must still hold the stored text byte for byte, not an
    // equal profile in another layout.
    EXPECT_EQ(read_text(file()), c.rewritten.value_or(c.stored));
    std::vector<std::string> ids;
    for (const auto& summary : status.materials) ids.push_back(summary.id);
    EXPECT_EQ(ids, c.material_ids);
    const fs::path cv = folder_.path() / "ai-materials" / (cv_id + ".txt");
    EXPECT_EQ(fs::exists(cv), c.cv_written);
    if (c.cv_written) {
      // The text moves into a file of its own; the rewritten profile refers to it by localFileName
      // alone.
      EXPECT_EQ(read_text(cv), "Ten years of C++");
    }
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(CaptureProfile, ADamagedFileIsMovedAsideOnceAndTheDefaultsReported) {
  // Four kinds of damage: text that is not JSON, a key given twice, a value of the wrong type, and
  // text after a complete value.
  for (const char* damaged : {"not json", R"({"mode":"a","mode":"b"})", R"({"mode":3})", R"({"mode":"a"} x)"}) {
    SCOPED_TRACE(damaged);
    // Messages pile up in the client, and the count of one below is meant for each case.
    client_->clear();
    // An older damaged copy already has the name, so the move has to replace it.
    write_text(folder_.path() / "autopilot-profile.json.corrupt", "older damage");
    write_text(file(), damaged);
    // There is no reset between the calls: a failed load leaves profile_ empty, so the second call
    // looks for the file again.
    for (int call = 0; call < 2; ++call) {
      const AutopilotStatus status = load();
      EXPECT_FALSE(status.profile_configured);
      EXPECT_EQ(status.mode, "auto");
    }
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read_text(folder_.path() / "autopilot-profile.json.corrupt"), damaged);
    const auto messages = logged();
    ASSERT_EQ(messages.size(), 1u) << "the second call finds no file and logs nothing";
    const std::string expected = "Could not read the saved AI workspace; moving it to " +
                                 (folder_.path() / "autopilot-profile.json.corrupt").string() + ": ";
    // A search from the end that may start no later than position 0 tests for a prefix. What
    // follows the prefix is the parser's error, which differs from case to case.
    EXPECT_EQ(messages[0].rfind(expected, 0), 0u) << messages[0];
  }
}

TEST_F(CaptureProfile, FailuresAroundALoadAreLoggedAndNeverFailTheStatus) {
  // A folder where the file should be cannot be read; it stays where it is.
  fs::create_directory(file());
  EXPECT_FALSE(load().profile_configured);
  // The folder has to go so that a file can be written under the same name.
  fs::remove(file());
  // A CV that cannot be written: the profile loads without the legacy keys and is not saved, so
  // the next launch tries again.
  write_text(folder_.path() / "ai-materials", "a file in the folder's place");
  const std::string stored = R"({"model":"other","cvFileName":"cv.pdf","cvText":"text"})";
  write_text(file(), stored);
  // The load of the folder failed and left profile_ empty, so this call reads the new file without
  // a reset.
  const AutopilotStatus status = load();
  EXPECT_TRUE(status.profile_configured);
  EXPECT_TRUE(status.materials.empty());
  EXPECT_EQ(status.model, "qwen/qwen3.6-27b");
  // Even the replaced model is not written back. A save would drop "cvText" from the file, and
  // with the migration failed that is the one place that holds it.
  EXPECT_EQ(read_text(file()), stored);
  const auto messages = logged();
  ASSERT_EQ(messages.size(), 2u);
  // Unlike the message for a damaged file, this one says nothing of moving: a file that could not
  // be read is not taken for a damaged one.
  EXPECT_EQ(messages[0], "Could not read the saved AI workspace: Is a directory (os error 21)");
  EXPECT_EQ(messages[1].rfind("Could not migrate the legacy AI workspace CV: ", 0), 0u) << messages[1];
}

TEST_F(CaptureProfile, ALoadedProfileIsKeptWhateverHappensToTheFile) {
  write_text(file(), R"({"customInstructions":"first","materials":[{"id":"a","fileName":"a.txt","mimeType":"text/plain","localFileName":"a.txt","extra":1}]})");
  // The summary gives three fields of a material; localFileName and the unknown "extra" do not
  // reach the status, and the unknown key does not make the file count as damaged.
  EXPECT_EQ(json::to_compact(load().materials), R"([{"id":"a","fileName":"a.txt","mimeType":"text/plain"}])");
  write_text(file(), R"({"customInstructions":"second"})");
  // The second text is valid and would load, so "first" shows that the file was not read again.
  EXPECT_EQ(load().custom_instructions, "first");
  fs::remove(file());
  EXPECT_EQ(load().custom_instructions, "first");
}

}  // namespace
}  // namespace kestro::capture_answers
