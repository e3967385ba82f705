// The transcription of listen turns against the fake platform: the reply record, the request
// bodies, the two fallbacks and what they leave rejected, the detection travelling with a turn,
// and the time limits on a hand-driven clock.
#include "src/voice/session/cloud_transcription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "src/cloud_actions/errors.h"
#include "tests/src/voice/listen_cloud_fixture.h"

namespace kestro::voice::transcription_test {
namespace {

using namespace std::chrono_literals;
using cloud_actions::ActionSnapshot;
using test_support::eventually;
using test_support::Part;
using test_support::stream_event;
using test_support::Reply;
using cloud_fixture::platform_error;
using cloud_fixture::session_route;

const auto kDetectionId = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
// The WAV bytes 00 01 02 and their base64 form.
const std::vector<std::uint8_t> kWav{0x00, 0x01, 0x02};
constexpr std::string_view kAudio = "AAEC";

json::Value completed_detection() {
  return json::Value{{"id", kDetectionId.to_string()},
                     {"status", "completed"},
                     {"result", R"({"questions":[]})"},
                     {"source", json::Value{{"provider", "groq"}, {"model", "m"}}}};
}

Plan plan() {
  Plan made(0, 1, "context", codec::Uuid::parse(cloud_fixture::kSessionText).value(), json::Value::array());
  made.request.id = kDetectionId;
  return made;
}

TEST(TranscriptReaderTest, AnObjectOrAShortArrayIsATranscript) {
  struct Case {
    std::string_view json;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"text":"Hello there","timing":{"words":[]}})", "Hello there"},
      {R"({"timing":null,"text":"","language":"en"})", ""},
      {R"(["Hello there"])", "Hello there"},
      {R"(["Hello there",[0,1200]])", "Hello there"},
      {R"({"timing":{}})", std::nullopt},
      {R"({"text":null})", std::nullopt},
      {R"(["Hello there",null,"extra"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("Hello there")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto transcript = read_transcript(json::parse(c.json).value());
    if (c.text) {
      ASSERT_TRUE(transcript.ok()) << c.json;
      EXPECT_EQ(transcript->text, *c.text) << c.json;
    } else {
      ASSERT_FALSE(transcript.ok()) << c.json;
      EXPECT_EQ(transcript.error(), platform::kInvalidPlatformResponse) << c.json;
    }
  }
  EXPECT_TRUE(read_transcript(json::parse(R"(["x"])").value())->timing.is_null());
}

class CloudTranscriptionTest : public cloud_fixture::TranscribeRouteTest {
 protected:
  CloudTranscriptionTest() {
    session = open_installed();
  }

  TranscriptionContext transcription() {
    TranscriptionContext made{context()};
    made.rejected = rejected;
    return made;
  }
  // How the platform answers each transcription request from now on.
  // Refuses a body holding `key` with INVALID_BODY, else transcribes (with the detection, if any).
  void refuse(std::vector<std::string> keys) {
    answer_with([keys](const json::Value& body) {
      for (const auto& key : keys) {
        if (body.contains(key)) return platform_error(400, "INVALID_BODY");
      }
      if (body.contains("detection")) return detecting_reply();
      return Reply::json(200, R"({"text":"Is it Paris?","timing":null})");
    });
  }
  static Reply detecting_reply(std::chrono::milliseconds detection_delay = 0ms) {
    return Reply::event_stream({Part{0ms, stream_event("transcript", json::Value{{"text", "Is it Paris?"}})},
                                Part{detection_delay, stream_event("action", json::Value{{"id", kDetectionId.to_string()}}) +
                                                          stream_event("completed", completed_detection())}});
  }
  Result<Transcription> transcribe_turn(std::optional<std::string> language, std::optional<Plan> planned) {
    return run(transcribe(transcription(), std::string(cloud_fixture::kSessionText), owner, kWav, std::move(language),
                          std::move(planned)));
  }
  std::vector<std::string> sent() const { return bodies(session_route("transcribe")); }
  std::size_t classifications() {
    return on_session(*session, [](CloudSession::State& state) { return state.classification.size(); });
  }

  std::shared_ptr<RejectedParts> rejected = std::make_shared<RejectedParts>();
  std::shared_ptr<CloudSession> session;
};

TEST_F(CloudTranscriptionTest, ARefusedLanguageIsDroppedOnceAndForGood) {
  // Nothing to drop: no second request.
  refuse({"audio"});
  EXPECT_EQ(transcribe_turn(std::nullopt, std::nullopt).error(), cloud_actions::kInvalidBody);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"audio":"AAEC"})"}));

  // Refused with and without the language: the second refusal is returned, nothing is rejected.
  EXPECT_EQ(transcribe_turn("de", std::nullopt).error(), cloud_actions::kInvalidBody);
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_FALSE(rejected->language);

  // Only the language refused: once more without it, and later turns never send it.
  refuse({"language"});
  auto text = transcribe_turn("de", std::nullopt);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "Is it Paris?");
  EXPECT_FALSE(text->detection);
  EXPECT_TRUE(rejected->language);
  ASSERT_TRUE(transcribe_turn("de", std::nullopt).ok());
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"audio":"AAEC"})", R"({"audio":"AAEC","language":"de"})",
                                              R"({"audio":"AAEC"})", R"({"audio":"AAEC","language":"de"})",
                                              R"({"audio":"AAEC"})", R"({"audio":"AAEC"})"}));
}

TEST_F(CloudTranscriptionTest, RepliesThatAreNoTranscriptAndForeignAccountsFail) {
  const std::string_view replies[] = {R"({"timing":null})", R"({"text":"a","text":"b"})", R"(["a",null,1])",
                                      "not json"};
  for (std::string_view body : replies) {
    answer_with([body](const json::Value&) { return Reply::json(200, std::string(body)); });
    EXPECT_EQ(transcribe_turn(std::nullopt, std::nullopt).error(), platform::kInvalidPlatformResponse) << body;
  }
  const std::size_t before = sent().size();
  const auto stranger = codec::Uuid::parse("6fa459ea-ee8a-4ca4-894e-db77e160355e").value();
  auto foreign = run(transcribe(transcription(), std::string(cloud_fixture::kSessionText), stranger, kWav, std::nullopt,
                                std::nullopt));
  EXPECT_EQ(foreign.error(), platform::kAccountChanged);
  EXPECT_EQ(sent().size(), before);
}

TEST_F(CloudTranscriptionTest, APlannedDetectionTravelsWithTheTurnAndArrivesLater) {
  refuse({});
  auto text = transcribe_turn("fr", plan());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "Is it Paris?");
  ASSERT_TRUE(text->detection);
  EXPECT_EQ(text->detection->text, "Is it Paris?");
  EXPECT_EQ(text->detection->request.id, kDetectionId);
  auto outcome = run(text->detection->result.recv());
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->ok()) << outcome->error();
  EXPECT_EQ((*outcome)->status, cloud_actions::ActionStatus::kCompleted);
  // Counted in the classification window before its outcome was handed over.
  EXPECT_EQ(classifications(), 1u);
  const json::Value body = json::parse(sent().at(0)).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "detection", "language"}));
  EXPECT_EQ(body["detection"], plan().body());

  // Not the current session (any more): nothing is sent.
  uninstall();
  EXPECT_EQ(transcribe_turn("fr", plan()).error(), kActionCancelled);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CloudTranscriptionTest, ARefusedDetectionFallsBackToAPlainTurnAndIsDroppedOnlyWhenThatWorks) {
  // The fallback fails as well: its code, and the next planned detection is tried again.
  refuse({"detection", "audio"});
  EXPECT_EQ(transcribe_turn(std::nullopt, plan()).error(), cloud_actions::kInvalidBody);
  EXPECT_FALSE(rejected->detection);
  EXPECT_EQ(sent().size(), 2u);

  // The fallback goes through the language fallback of a plain turn.
  refuse({"detection", "language"});
  auto text = transcribe_turn("fr", plan());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_FALSE(text->detection);
  EXPECT_TRUE(rejected->detection);
  EXPECT_TRUE(rejected->language);
  const auto bodies_sent = sent();
  ASSERT_EQ(bodies_sent.size(), 5u);
  EXPECT_TRUE(json::parse(bodies_sent[2]).value().contains("detection"));
  EXPECT_EQ(bodies_sent[3], R"({"audio":"AAEC","language":"fr"})");
  EXPECT_EQ(bodies_sent[4], R"({"audio":"AAEC"})");

  // From now on no detection is sent, and no classification was counted.
  ASSERT_TRUE(transcribe_turn("fr", plan()).ok());
  EXPECT_EQ(sent().back(), R"({"audio":"AAEC"})");
  EXPECT_EQ(classifications(), 0u);
}

TEST_F(CloudTranscriptionTest, APlainTurnHasTwentyFiveSeconds) {
  answer_with([](const json::Value&) {
    Reply reply = Reply::json(200, R"({"text":"late"})");
    reply.head_delay = std::chrono::hours(1);
    return reply;
  });
  auto handle = async::spawn_joinable(
      runtime, transcribe(transcription(), std::string(cloud_fixture::kSessionText), owner, kWav, std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  advance_exactly(kTranscriptionLimit);
  EXPECT_EQ(joined(handle).error(), kProviderTimeout);
}

TEST_F(CloudTranscriptionTest, ADetectingTurnWaitsTwentyFiveSecondsForItsTextAndTwentyForItsDetection) {
  // No reply headers: the caller gives up at 25 s.
  answer_with([](const json::Value&) {
    Reply reply = detecting_reply();
    reply.head_delay = std::chrono::hours(1);
    return reply;
  });
  auto silent = async::spawn_joinable(
      runtime, transcribe(transcription(), std::string(cloud_fixture::kSessionText), owner, kWav, std::nullopt, plan()));
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  advance_exactly(kTranscriptionLimit);
  EXPECT_EQ(joined(silent).error(), kProviderTimeout);

  // The text at once, the detection never: it ends as PROVIDER_TIMEOUT 20 s later, and the
  // request still counts in the classification window.
  answer_with([](const json::Value&) { return detecting_reply(std::chrono::hours(1)); });
  auto text = transcribe_turn(std::nullopt, plan());
  ASSERT_TRUE(text.ok()) << text.error();
  ASSERT_TRUE(text->detection);
  auto outcome = async::spawn_joinable(runtime, text->detection->result.recv());
  advance_exactly(kDetectionReadLimit);
  auto detected = joined(outcome);
  ASSERT_TRUE(detected.ok());
  EXPECT_EQ(detected->error(), kProviderTimeout);
  EXPECT_EQ(classifications(), 1u);
}

TEST_F(CloudTranscriptionTest, ADetectingRequestThatDeliversNoTextEndsTheTurn) {
  // A stream that does not start with the transcript: the request's code.
  answer_with([](const json::Value&) {
    return Reply::event_stream({Part{0ms, stream_event("completed", completed_detection())}});
  });
  EXPECT_EQ(transcribe_turn(std::nullopt, plan()).error(), cloud_actions::kInvalidPlatformStream);
  // A transcript that is no Transcript.
  answer_with([](const json::Value&) {
    return Reply::event_stream({Part{0ms, stream_event("transcript", json::Value{{"words", 3}})}});
  });
  EXPECT_EQ(transcribe_turn(std::nullopt, plan()).error(), platform::kInvalidPlatformResponse);
  // The request task is never started once the listen tasks have closed.
  ASSERT_TRUE(tasks->close(10s));
  EXPECT_EQ(transcribe_turn(std::nullopt, plan()).error(), platform::kNetworkUnavailable);
}

}  // namespace
}  // namespace kestro::voice::transcription_test
