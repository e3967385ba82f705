// Listen through the whole application, as the page drives it, against the fake account platform.
//
// A demo: the demo prepared, a demo session started for its scenario, its question played, the
// question detected and answered by the platform's AI with the answer streamed to the page, the
// session ended by the answer, and the detection's decision in the AI performance log.
//
// A live session on this machine: a private PulseAudio server plays a question spoken by espeak-ng
// into its null sink; the real capture, voice-activity model and decoder send the turn to the
// platform's transcription, whose reply carries the detection of the question; the transcript
// goes to the platform and the question's answer streams to the page.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/base64.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/capture_answers/performance_log.h"
#include "src/names/version.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/audio/cloud_decoder.h"
#include "tests/src/account/fake_platform_store.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/src/shell/shell_harness.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/private_pulse.h"
#include "tests/support/temp_folder.h"

namespace kestro::app {
// Named: the other shell tests share this folder's unity build.
namespace listen_road_test {
namespace {

using framework::fake::FakeWindow;
using framework::fake::pump;
using testing::ShellHarness;

constexpr std::string_view kApiPrefix = "/functions/v1/platform/v1/";
constexpr std::string_view kProject = "project-1";
constexpr std::string_view kScenario = "scenario-1";
constexpr std::string_view kQuestion = "What is your biggest weakness?";
// The note title the detection gives the question it heard (in other words than the scenario's).
constexpr std::string_view kNoteTitle = "Weaknesses";
constexpr std::string_view kAnswer = "I take on too much at once.";

std::string api_path(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }

// A mono 16-bit recording of `samples` silent samples at 16 kHz.
std::string recording(std::uint32_t samples) {
  const std::vector<std::uint8_t> wav = voice::encode_wav(std::vector<float>(samples, 0.0f)).value();
  return std::string(wav.begin(), wav.end());
}

// The AI performance log's folder, shared by the tests of this process: each test's shell writes
// its own lines there, told apart by their session.
const std::filesystem::path& performance_folder() {
  static test_support::TempFolder folder;
  return folder.path();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ListenRoad : public ::testing::Test {
 protected:
  ListenRoad() {
    store = platform::testing::fake_platform_store(fake, secrets, time::system_clock(), harness.runtime());
    platform::testing::write_sign_in(store->load_config()->credentials(secrets), fake, user);
    harness.shell().platform_component->store_cell()->set(store);
    EXPECT_TRUE(harness.shell().capture_answers_component->performance_log()->initialize(performance_folder(),
                                                                                 harness.runtime()).ok());

    const json::Value prepared{
        {"scenarios", json::Value::array({json::Value{{"id", kScenario},
                                                      {"question", kQuestion},
                                                      {"audio_base64", codec::base64_encode(recording(24000))}}})}};
    fake.on_platform("POST", "listen-demo/prepare", [prepared](const test_support::RecordedRequest&, const auto&) {
      return test_support::Reply::json(200, json::write_compact(prepared));
    });
    fake.on_platform("POST", "ai/actions", [this](const test_support::RecordedRequest& request, const auto&) {
      return start_action(request);
    });
    fake.on_platform("POST", "session-telemetry", [](const test_support::RecordedRequest&, const auto&) {
      return test_support::Reply::json(200, "{}");
    });
    for (const char* event : {"voice-status-changed", "voice-answer-progress", "voice-answer"}) harness.listen(event);
  }

  // The detection's completed snapshot: it hears one question.
  json::Value detection(const std::string& id) {
    const json::Value decision{
        {"decision", "answer"},
        {"questions", json::Value::array({json::Value{{"question", heard}, {"noteTitle", note_title}}})}};
    return json::Value{
        {"id", id}, {"status", "completed"}, {"result", json::write_compact(decision)}, {"source", kSource}};
  }

  // The platform's AI: the detection hears one question; the live answer streams its text in two
  // pieces.
  test_support::Reply start_action(const test_support::RecordedRequest& request) {
    const json::Value body = json::parse(request.body).value();
    const std::string id = body.at("id").get<std::string>();
    const std::string kind = body.at("kind").get<std::string>();
    {
      std::lock_guard lock(mutex);
      kinds.push_back(kind);
    }
    if (kind == "question_detection") {
      const json::Value snapshot = detection(id);
      fake.set_action(id, snapshot);
      return test_support::Reply::json(200, json::write_compact(snapshot));
    }
    const std::string result = json::write_compact(json::Value{{"answer", answer}});
    const json::Value completed{{"id", id}, {"status", "completed"}, {"result", result}, {"source", kSource}};
    fake.set_action(id, completed);
    std::vector<test_support::Part> parts;
    for (const auto& [event, data] : std::vector<std::pair<std::string, json::Value>>{
             {"action", {{"id", id}, {"status", "running"}}},
             {"delta", {{"text", result.substr(0, 20)}}},
             {"delta", {{"text", result.substr(20)}}},
             {"completed", completed}}) {
      parts.push_back(test_support::Part{std::chrono::milliseconds{0},
                                         test_support::stream_event(event, data)});
    }
    return test_support::Reply::event_stream(std::move(parts));
  }

  FakeWindow& page() { return harness.window("main"); }

  // The reply to one call of the page; `ok` tells whether it was a success.
  json::Value reply(std::string_view command, const json::Value& args, bool* ok = nullptr) {
    const std::size_t before = page().responses().size();
    page().send_ipc(FakeWindow::call(command, args));
    EXPECT_TRUE(testing::eventually([&] { return page().responses().size() > before; })) << command;
    const auto responses = page().responses();
    if (responses.size() <= before) return {};
    if (ok) *ok = responses[before].status == 200;
    return json::Value::parse(responses[before].body);
  }
  json::Value success(std::string_view command, const json::Value& args) {
    bool ok = false;
    json::Value value = reply(command, args, &ok);
    EXPECT_TRUE(ok) << command << ": " << value.dump();
    return value;
  }
  // The finished answer of `session` to `question`: its members in order, the owner's, one task
  // answered under the detected title.
  void expect_answer(const json::Value& answered, const std::string& session, std::string_view question,
                     const json::Value& scenario) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : answered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"projectId", "owner", "batch", "recognizedText", "sessionId",
                                              "demoScenarioId"}));
    EXPECT_EQ(answered.at("projectId"), kProject);
    EXPECT_EQ(answered.at("owner"), user.id);
    EXPECT_EQ(answered.at("recognizedText"), question);
    EXPECT_EQ(answered.at("sessionId"), session);
    EXPECT_EQ(answered.at("demoScenarioId"), scenario);
    const json::Value& batch = answered.at("batch");
    EXPECT_EQ(batch.at("status"), "ok");
    EXPECT_EQ(batch.at("noteTitle"), note_title);
    ASSERT_EQ(batch.at("tasks").size(), 1u) << batch.dump();
    EXPECT_EQ(batch.at("tasks").at(0).at("question"), question);
    EXPECT_EQ(batch.at("tasks").at(0).at("answer"), answer);
    EXPECT_EQ(batch.at("tasks").at(0).at("kind"), "spoken");
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const json::Value& status : harness.events("voice-status-changed")) out.push_back(status.value("phase", ""));
    return out;
  }
  std::vector<std::string> action_kinds() {
    std::lock_guard lock(mutex);
    return kinds;
  }
  // The lines of `session` with the event type `type` in the performance log.
  std::vector<std::string> log_lines(std::string_view type, const std::string& session) {
    std::vector<std::string> out;
    auto path = harness.shell().capture_answers_component->performance_log()->path();
    if (!path) return out;
    for (const std::string& line : read_lines(*path)) {
      if (line.find(R"("eventType":")" + std::string(type) + "\"") != std::string::npos &&
          line.find(session) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::vector<std::string> decision_lines(const std::string& session) {
    return log_lines("voice_detection_decision", session);
  }
  // The one "listen_startup" event of `session`: its keys in order, and that each stage's time is
  // a whole number of milliseconds.
  std::vector<std::string> startup_keys(const std::string& session) {
    EXPECT_TRUE(testing::eventually([&] { return !log_lines("listen_startup", session).empty(); }));
    const std::vector<std::string> lines = log_lines("listen_startup", session);
    if (lines.size() != 1) {
      ADD_FAILURE() << lines.size() << " listen_startup lines";
      return {};
    }
    const json::Value event = json::parse(lines[0]).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) {
      keys.push_back(key);
      if (key.ends_with("Ms")) {
        EXPECT_TRUE(value.is_number_integer()) << key;
      }
    }
    return keys;
  }
  // The diagnostics records of `session` the platform received, in order.
  std::vector<json::Value> telemetry_posts(const std::string& session) {
    std::vector<json::Value> out;
    for (const auto& request : fake.requests_to(api_path("session-telemetry"))) {
      json::Value record = json::parse(request.body).value();
      if (record.value("id", "") == session) out.push_back(std::move(record));
    }
    return out;
  }
  // The final record of `session` as the platform received it: every key in order, `kind` and the
  // end's phase.
  json::Value final_record(const std::string& session, std::string_view kind, std::string_view phase) {
    EXPECT_TRUE(testing::eventually([&] {
      const auto posts = telemetry_posts(session);
      return !posts.empty() && !posts.back().at("ended_at").is_null();
    })) << json::Value(telemetry_posts(session)).dump();
    const std::vector<json::Value> posts = telemetry_posts(session);
    if (posts.empty()) return json::Value::object();
    const json::Value& record = posts.back();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "revision", "started_at", "updated_at", "ended_at", "duration_ms",
                                              "mode", "kind", "processing", "platform", "app_version", "phase",
                                              "error_counts"}));
    EXPECT_EQ(record.at("kind"), kind);
    EXPECT_EQ(record.at("phase"), phase);
    EXPECT_EQ(record.at("platform"), "linux");
    EXPECT_EQ(record.at("app_version"), std::string(names::kVersion));
    EXPECT_EQ(record.at("ended_at"), record.at("updated_at"));
    return record;
  }

  inline static const json::Value kSource{{"provider", "openrouter"}, {"model", "vendor/model-1"}};
  // What the detection heard and titled, and the answer the AI gives.
  std::string heard = "uh what would you say is your weakness";
  std::string note_title{kNoteTitle};
  std::string answer{kAnswer};

  test_support::FakeAccountPlatform fake;
  test_support::FakeAccountPlatform::User user = fake.add_user("ada@example.com");
  std::shared_ptr<platform::testing::MemorySecrets> secrets = std::make_shared<platform::testing::MemorySecrets>();
  ShellHarness harness{{"kestro"}, false, ShellHarness::Timers::kSystem};
  std::shared_ptr<platform::PlatformStore> store;
  std::mutex mutex;  // guards kinds
  std::vector<std::string> kinds;
};

TEST_F(ListenRoad, APlayedDemoQuestionIsDetectedAnsweredAndEndsTheSession) {
  const json::Value prepared = success("voice_demo_prepare", {{"owner", user.id}, {"projectId", kProject}});
  ASSERT_EQ(prepared.at("scenarios").size(), 1u) << prepared.dump();
  EXPECT_EQ(prepared.at("scenarios").at(0).at("id"), kScenario);

  const json::Value started = success("voice_start", {{"projectId", kProject},
                                                      {"sessionHistory", json::Value::array()},
                                                      {"demoScenarioId", kScenario},
                                                      {"owner", user.id}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  const std::string session = started.at("sessionId").get<std::string>();
  ASSERT_TRUE(testing::eventually([&] { return !phases().empty() && phases().back() == "listening"; }));

  // The page played the recording to its end.
  EXPECT_EQ(success("voice_demo_play", {{"sessionId", session}}), nullptr);

  ASSERT_TRUE(testing::eventually([&] { return !harness.events("voice-answer").empty(); }));
  EXPECT_EQ(action_kinds(), (std::vector<std::string>{"question_detection", "live_answer"}));

  // The answer, streamed under the detected title: the first piece at once, then (parsed at most
  // every 50 ms) only texts that changed, each a beginning of the answer.
  const std::vector<json::Value> progress = harness.events("voice-answer-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().at("text"), "I take on");
  std::string previous;
  for (const json::Value& partial : progress) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : partial.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "noteTitle", "text"}));
    EXPECT_EQ(partial.at("sessionId"), session);
    EXPECT_EQ(partial.at("noteTitle"), kNoteTitle);
    const std::string text = partial.at("text").get<std::string>();
    EXPECT_TRUE(std::string_view(kAnswer).starts_with(text)) << text;
    EXPECT_NE(text, previous);
    previous = text;
  }

  // The finished answer: the scenario's own question, answered in a batch of one task.
  const std::vector<json::Value> answers = harness.events("voice-answer");
  ASSERT_EQ(answers.size(), 1u);
  expect_answer(answers[0], session, kQuestion, json::Value(kScenario));

  // A demo answers one question: the session ends by itself, at the platform too.
  ASSERT_TRUE(testing::eventually([&] { return phases().back() == "idle"; })) << json::Value(phases()).dump();
  const json::Value status = success("voice_status", json::Value::object());
  EXPECT_EQ(status.at("phase"), "idle");
  EXPECT_EQ(status.at("active"), false);
  ASSERT_TRUE(testing::eventually(
      [&] { return !fake.requests_to(api_path("sessions/" + session + "/end")).empty(); }));

  // The detection's decision, its keys in their order.
  ASSERT_TRUE(testing::eventually([&] { return !decision_lines(session).empty(); }));
  const std::vector<std::string> lines = decision_lines(session);
  ASSERT_EQ(lines.size(), 1u);
  const json::Value decision = json::parse(lines[0]).value();
  std::vector<std::string> logged;
  for (const auto& [key, value] : decision.items()) logged.push_back(key);
  EXPECT_EQ(logged, (std::vector<std::string>{"schemaVersion", "eventType", "timestampUnixMs", "sessionId",
                                              "actionId", "decision", "questionCount", "afterSeq", "throughSeq",
                                              "atCapacity", "finalCall", "deferredForMs", "requestMs", "errorCode",
                                              "processId", "appVersion", "buildMode"}));
  EXPECT_EQ(decision.at("schemaVersion"), 1);
  EXPECT_EQ(decision.at("sessionId"), session);
  EXPECT_EQ(decision.at("decision"), "answer");
  EXPECT_EQ(decision.at("questionCount"), 1);
  EXPECT_EQ(decision.at("afterSeq"), 0);
  EXPECT_EQ(decision.at("throughSeq"), 1);
  EXPECT_EQ(decision.at("atCapacity"), false);
  EXPECT_EQ(decision.at("finalCall"), nullptr);
  EXPECT_EQ(decision.at("deferredForMs"), nullptr);
  EXPECT_EQ(decision.at("errorCode"), nullptr);
  const auto posted = fake.requests_to(api_path("ai/actions"));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(decision.at("actionId"), json::parse(posted[0].body).value().at("id"));

  // The start-up timings: a demo has neither a speech detector nor a capture to time.
  EXPECT_EQ(startup_keys(session), (std::vector<std::string>{"schemaVersion", "eventType", "sessionId", "admissionMs",
                                                             "activatedMs", "processId", "appVersion", "buildMode"}));
  ASSERT_TRUE(testing::eventually([&] { return log_lines("listen_first_turn", session).size() == 1; }));
  // The session's diagnostics record, sent as it changed and last as it ended.
  const json::Value record = final_record(session, "listen_demo", "ended");
  EXPECT_EQ(record.value("mode", ""), "interview");
  EXPECT_EQ(record.value("error_counts", json::Value()), json::Value::object());
}

// A live session: what the private PulseAudio server plays is what the capture hears.
class ListenLiveRoad : public ListenRoad {
 protected:
  ListenLiveRoad() {
    heard = std::string(kSpokenQuestion);
    note_title = "Paris";
    answer = "Paris is in the north of France.";
  }
  void SetUp() override {
    ASSERT_EQ(test_support::run_program({"espeak-ng", "-v", "en-us", "-w", spoken.string(), std::string(kSpokenQuestion)}),
              0);
    ASSERT_TRUE(pulse.start()) << pulse.log();
  }

  // The platform's transcription of `session`: every turn is the spoken question. When the turn
  // asks for it, the reply carries the detection of the question after the transcript.
  void transcribe(const std::string& session) {
    fake.on_platform("POST", "sessions/" + session + "/transcribe",
                     [this](const test_support::RecordedRequest& request, const auto&) {
                       const json::Value body = json::parse(request.body).value();
                       const json::Value transcript{{"text", kSpokenQuestion}};
                       if (!body.contains("detection")) {
                         return test_support::Reply::json(200, json::write_compact(transcript));
                       }
                       {
                         std::lock_guard lock(mutex);
                         kinds.push_back("question_detection");
                       }
                       const std::string id = body.at("detection").at("id").get<std::string>();
                       return test_support::Reply::event_stream(
                           {test_support::Part{std::chrono::milliseconds{0},
                                               test_support::stream_event("transcript", transcript)},
                            test_support::Part{std::chrono::milliseconds{0},
                                               test_support::stream_event("action", json::Value{{"id", id}}) +
                                                   test_support::stream_event("completed", detection(id))}});
                     });
  }

  static constexpr std::string_view kSpokenQuestion = "Where is Paris?";
  test_support::TempFolder audio_folder;
  std::filesystem::path spoken = audio_folder.path() / "question.wav";
  test_support::PrivatePulse pulse{audio_folder.path()};
};

TEST_F(ListenLiveRoad, ASpokenQuestionIsHeardTranscribedDetectedAndAnswered) {
  const json::Value started = success(
      "voice_start", {{"projectId", kProject}, {"sessionHistory", json::Value::array()}, {"owner", user.id}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  const std::string session = started.at("sessionId").get<std::string>();
  transcribe(session);
  ASSERT_TRUE(testing::eventually([&] { return !phases().empty() && phases().back() == "listening"; }))
      << json::Value(phases()).dump();

  {
    test_support::SinkPlayer player(spoken);
    ASSERT_TRUE(testing::eventually([&] { return !harness.events("voice-answer").empty(); }))
        << json::Value(phases()).dump();
  }

  // The turn went to the transcription as audio, and its transcript to the session's record.
  const auto sent = fake.requests_to(api_path("sessions/" + session + "/transcribe"));
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(json::parse(sent[0].body).value().at("audio").get<std::string>().empty());
  const std::vector<std::string> kinds_seen = action_kinds();
  ASSERT_FALSE(kinds_seen.empty());
  EXPECT_EQ(kinds_seen.front(), "question_detection");
  EXPECT_EQ(kinds_seen.back(), "live_answer");

  const std::vector<json::Value> progress = harness.events("voice-answer-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().at("noteTitle"), note_title);
  expect_answer(harness.events("voice-answer").front(), session, kSpokenQuestion, nullptr);

  // A live session goes on after an answer until it is stopped.
  EXPECT_EQ(success("voice_status", json::Value::object()).at("active"), true);
  success("voice_stop", json::Value::object());
  ASSERT_TRUE(testing::eventually([&] { return phases().back() == "idle"; })) << json::Value(phases()).dump();
  ASSERT_TRUE(testing::eventually(
      [&] { return !fake.requests_to(api_path("sessions/" + session + "/end")).empty(); }));

  // The bundled speech detector was found beside the program, the capture ran, the session was
  // admitted and became active, in that order.
  EXPECT_EQ(startup_keys(session),
            (std::vector<std::string>{"schemaVersion", "eventType", "sessionId", "detectorMs", "captureMs",
                                      "admissionMs", "activatedMs", "processId", "appVersion", "buildMode"}));
  EXPECT_EQ(final_record(session, "listen", "ended").value("error_counts", json::Value()), json::Value::object());
}

// Without a PulseAudio server the system-audio request and a live start say so in words, not with
// the audio server's error number, which only the diagnostics keep. The failed session's record
// counts the failure, and the failure is reported under "voice".
TEST_F(ListenRoad, WithoutAnAudioServerTheRequestAndTheStartSayWhatToDo) {
  auto reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  test_support::TempFolder audio_folder;
  test_support::PrivatePulse pulse{audio_folder.path()};
  ASSERT_TRUE(pulse.start()) << pulse.log();
  pulse.kill();
  const std::string words =
      "No PulseAudio server answers, so Listen cannot hear the system audio. Start PulseAudio (or PipeWire with its "
      "PulseAudio service), then try again.";

  bool ok = true;
  EXPECT_EQ(reply("onboarding_request_permission", {{"permission", "systemAudio"}}, &ok), words);
  EXPECT_FALSE(ok);

  ok = true;
  EXPECT_EQ(reply("voice_start", {{"projectId", kProject}, {"sessionHistory", json::Value::array()}}, &ok), words);
  EXPECT_FALSE(ok);
  const json::Value status = success("voice_status", json::Value::object());
  EXPECT_EQ(status.at("phase"), "error");
  EXPECT_EQ(status.at("error"), words);

  std::size_t native = 0;
  for (const auto& breadcrumb : reports->breadcrumbs()) {
    if (breadcrumb.category != "voice.audio_native") continue;
    EXPECT_EQ(breadcrumb.data, (json::Value{{"native", "Creating the system audio tap failed (6)"}}));
    ++native;
  }
  EXPECT_EQ(native, 2u);
  const auto voice_reports = reports->events_for("voice");
  ASSERT_EQ(voice_reports.size(), 1u);
  EXPECT_EQ(voice_reports[0].message, "AUDIO_CAPTURE_FAILED");
  EXPECT_EQ(voice_reports[0].data.at("detail"), words);
  const std::vector<json::Value> started = harness.events("voice-status-changed");
  ASSERT_FALSE(started.empty());
  const std::string session = started.front().at("sessionId").get<std::string>();
  const json::Value record = final_record(session, "listen", "error");
  EXPECT_EQ(record.value("error_counts", json::Value()), (json::Value{{"AUDIO_CAPTURE_FAILED", 1}}));
}

}  // namespace
}  // namespace listen_road_test
}  // namespace kestro::app
