/*
 * Pins the JSON form of the cloud action records and the rules their values must meet. Reading and
 * validating are separate steps: `json::from_text` decides whether a text has the right shape, and
 * `validate` decides whether a well-formed record is consistent. `check_reads` reads a text and
 * writes it back, so one comparison shows defaults, key order and dropped keys together. The
 * validation tests start from records that are built or read successfully, so a refusal there
 * comes from `validate` alone. The last test covers the remaining writers and the readers of
 * stored markers.
 */
#include "src/cloud_actions/action_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/cloud_actions/errors.h"

namespace kestro::cloud_actions {
namespace {

// Two different valid UUIDs, so that a record with its id and session or owner swapped gives a
// different text. The second also serves as the wrong id in the mismatch check.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kSession = "0c2a1f5e-3b4d-4e6f-8a9b-1c2d3e4f5a6b";

struct ReadCase {
  const char* what;
  std::string text;
  // The compact JSON written back; none: the reader refuses the text.
  std::optional<std::string> written;
};

// Compares the written text rather than the record, so a case can give its input in another key
// order, form or spelling and still name one exact result. For a refused text only the failure is
// checked, not the message.
template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    auto read = json::from_text<T>(c.text);
    if (!c.written) {
      EXPECT_FALSE(read.ok()) << c.what;
      continue;
    }
    // ASSERT returns from this helper, so a text that wrongly fails to read also ends the cases
    // after it. It keeps the next line from using a result that holds no value.
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error();
    EXPECT_EQ(json::to_compact(*read), *c.written) << c.what;
  }
}

// The request reader is strict: unknown keys are refused at the top level, inside `audio` and
// inside its question, and so is a repeated key. Integers must be written as such and not be
// negative, so 1.0 and -1 both fail.
TEST(ActionRequestRecord, ReadsStrictlyAndWritesInDeclaredOrder) {
  // The result shared by the inputs that differ only in form, such as the UUID spellings. An
  // absent session or text is written as null, whereas absent local content and audio are left out
  // altogether.
  const std::string screen = std::string(R"({"id":")") + kId + R"(","kind":"screen","session_id":null,"text":"t"})";
  // Also shows the order the array form follows: local content, audio, id, kind, session, text.
  // All six places must be filled, with null where there is nothing; five or seven values are
  // refused.
  const std::string summary =
      std::string(R"({"id":")") + kId + R"(","kind":"summary","session_id":")" + kSession + R"(","text":null})";
  // The window as written when `final` is absent or false: the question appears as null but
  // `final` does not appear. Only true is written.
  const std::string window = R"({"after_seq":1,"through_seq":2,"context":"c","question":null})";
  const std::string detection = std::string(R"({"audio":)") + window + R"(,"id":")" + kId +
                                R"(","kind":"question_detection","session_id":")" + kSession + R"(","text":null})";
  // `final` may be left out of the object form of `audio`, but the array form needs its place
  // filled: [1,2,"c",null] is refused and [1,2,"c",null,true] is read. In the local content case,
  // `screen.substr(1)` drops the opening brace so that the rest can follow the extra key.
  check_reads<ActionRequest>({
      {"minimal, text and session written as null", std::string(R"({"kind":"screen","text":"t","id":")") + kId + "\"}",
       screen},
      {"manual_answer is written as live_answer",
       std::string(R"({"id":")") + kId + R"(","kind":"manual_answer","session_id":")" + kSession + "\"}",
       std::string(R"({"id":")") + kId + R"(","kind":"live_answer","session_id":")" + kSession + R"(","text":null})"},
      {"one-key object form of the kind", std::string(R"({"id":")") + kId + R"(","kind":{"screen":null},"text":"t"})",
       screen},
      {"unknown kind", std::string(R"({"id":")") + kId + R"(","kind":"answer","text":"t"})", std::nullopt},
      {"unknown key", std::string(R"({"id":")") + kId + R"(","kind":"screen","text":"t","extra":1})", std::nullopt},
      {"key given twice", std::string(R"({"id":")") + kId + R"(","kind":"screen","text":"t","text":"u"})",
       std::nullopt},
      {"id missing", R"({"kind":"screen","text":"t"})", std::nullopt},
      {"upper-case UUID", std::string(R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","kind":"screen","text":"t"})"),
       screen},
      {"UUID without hyphens", R"({"id":"67e5504410b1426f9247bb680e5fe0c8","kind":"screen","text":"t"})", screen},
      {"braced UUID", R"({"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","kind":"screen","text":"t"})", screen},
      {"URN UUID", R"({"id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","kind":"screen","text":"t"})", screen},
      {"not a UUID", R"({"id":"67e55044-10b1-426f-9247","kind":"screen","text":"t"})", std::nullopt},
      {"UUID as a number", R"({"id":5,"kind":"screen","text":"t"})", std::nullopt},
      {"null local content is absent",
       std::string(R"({"local_content":null,"id":")") + kId + R"(","kind":"screen","text":"t"})", screen},
      {"local content kept as given",
       std::string(R"({"local_content":{"b":[1,2],"a":null},"id":")") + kId + R"(","kind":"screen","text":"t"})",
       std::string(R"({"local_content":{"b":[1,2],"a":null},)") + screen.substr(1)},
      {"audio with final absent: not written",
       std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c"},"id":")") + kId +
           R"(","kind":"question_detection","session_id":")" + kSession + "\"}",
       detection},
      {"final false: not written",
       std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c","final":false},"id":")") + kId +
           R"(","kind":"question_detection","session_id":")" + kSession + "\"}",
       detection},
      {"final true: written",
       std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c","final":true},"id":")") + kId +
           R"(","kind":"question_detection","session_id":")" + kSession + "\"}",
       std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c","question":null,"final":true},"id":")") +
           kId + R"(","kind":"question_detection","session_id":")" + kSession + R"(","text":null})"},
      {"final null", std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c","final":null},"id":")") +
                         kId + R"(","kind":"question_detection","session_id":")" + kSession + "\"}",
       std::nullopt},
      {"1.0 for an integer",
       std::string(R"({"audio":{"after_seq":1.0,"through_seq":2,"context":"c"},"id":")") + kId +
           R"(","kind":"summary","session_id":")" + kSession + "\"}",
       std::nullopt},
      {"negative integer",
       std::string(R"({"audio":{"after_seq":-1,"through_seq":2,"context":"c"},"id":")") + kId +
           R"(","kind":"summary","session_id":")" + kSession + "\"}",
       std::nullopt},
      {"unknown key inside audio",
       std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c","x":0},"id":")") + kId +
           R"(","kind":"summary","session_id":")" + kSession + "\"}",
       std::nullopt},
      {"unknown key inside the question",
       std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c","question":{"action_id":")") + kId +
           R"(","index":0,"x":0}},"id":")" + kId + R"(","kind":"live_answer","session_id":")" + kSession + "\"}",
       std::nullopt},
      {"array form", std::string(R"([null,null,")") + kId + R"(","summary",")" + kSession + R"(",null])", summary},
      {"array form, one short", std::string(R"([null,null,")") + kId + R"(","summary",")" + kSession + R"("])",
       std::nullopt},
      {"array form, one long", std::string(R"([null,null,")") + kId + R"(","summary",")" + kSession + R"(",null,1])",
       std::nullopt},
      {"audio in array form",
       std::string(R"({"audio":[1,2,"c",null,true],"id":")") + kId +
           R"(","kind":"question_detection","session_id":")" + kSession + "\"}",
       std::string(R"({"audio":{"after_seq":1,"through_seq":2,"context":"c","question":null,"final":true},"id":")") +
           kId + R"(","kind":"question_detection","session_id":")" + kSession + R"(","text":null})"},
      {"audio in array form without final",
       std::string(R"({"audio":[1,2,"c",null],"id":")") + kId + R"(","kind":"question_detection","session_id":")" +
           kSession + "\"}",
       std::nullopt},
      {"text after the value", screen + " x", std::nullopt},
      {"white space after the value", screen + " \n", screen},
  });
}

// Sets only the id and the kind. The validation cases add the fields they are about, so what
// decides the outcome stays visible in the case itself.
ActionRequest request(ActionKind kind) {
  ActionRequest r;
  r.id = *codec::Uuid::parse(kId);
  r.kind = kind;
  return r;
}

// Leaves the context, the question and `final` at their defaults. Valid cases below use such a
// window, so `validate` does not insist on a context.
AudioInput window(std::uint64_t after, std::uint64_t through) {
  AudioInput audio;
  audio.after_seq = after;
  audio.through_seq = through;
  return audio;
}

// The kinds fall into groups with their own demands: screen, document and text requests need text,
// while summaries, compressions, detections and live answers need a session. What audio may carry
// depends on the kind as well.
TEST(ActionRequestRecord, ValidateRefusesWhatMayNotBeSent) {
  const auto session = codec::Uuid::parse(kSession);
  const QuestionReference question{*codec::Uuid::parse(kId), 0};
  struct Case {
    const char* what;
    ActionRequest request;
    bool valid;
  };
  std::vector<Case> cases;
  // Applies the change to a fresh request at once, so nothing carries over between cases and the
  // lambdas may capture the test's locals by reference.
  auto add = [&](const char* what, ActionKind kind, auto&& change, bool valid) {
    ActionRequest r = request(kind);
    change(r);
    cases.push_back({what, std::move(r), valid});
  };
  add("screen with blank text", ActionKind::kScreen, [](ActionRequest& r) { r.text = "   "; }, false);
  // A no-break space, an em space and a tab: blank is judged by Unicode white space, not just by
  // the ASCII space.
  add("screen with text only in other white space", ActionKind::kScreen,
      [](ActionRequest& r) { r.text = "\u00a0\u2003\t"; }, false);
  add("screen with text, no session", ActionKind::kScreen, [](ActionRequest& r) { r.text = "What is 2+2?"; }, true);
  // The case names say screen, but the kind here is `kDocument` and in the case without text
  // `kText`, so the rule is tried on all three kinds. A session is allowed but not required.
  add("screen with text and a session", ActionKind::kDocument,
      [&](ActionRequest& r) { r.text = "t", r.session_id = *session; }, true);
  add("screen without text", ActionKind::kText, [](ActionRequest&) {}, false);
  // The text is there so that only the audio can be the reason for the refusal.
  add("screen with audio", ActionKind::kScreen, [](ActionRequest& r) { r.text = "t", r.audio = window(1, 2); },
      false);
  // An empty text is not the same as none: a summary may not carry the field at all, and the next
  // case passes because it is left unset.
  add("summary with an empty text", ActionKind::kSummary, [&](ActionRequest& r) { r.session_id = *session, r.text = ""; },
      false);
  add("summary with a session only", ActionKind::kSummary, [&](ActionRequest& r) { r.session_id = *session; }, true);
  add("summary without a session", ActionKind::kContextCompression, [](ActionRequest&) {}, false);
  // The window must move forward: after 5 through 5 covers nothing and is refused, while after 1
  // through 2 is enough in the cases below.
  add("detection over an empty window", ActionKind::kQuestionDetection,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(5, 5); }, false);
  // 2^53 - 1 is the largest integer that a double holds without sharing its value with a
  // neighbour, which matters to JSON readers that keep numbers as doubles. The limit itself is
  // allowed and the next integer is not.
  add("detection through 2^53 - 1", ActionKind::kQuestionDetection,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(0, 9007199254740991u); }, true);
  add("detection through 2^53", ActionKind::kQuestionDetection,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(0, 9007199254740992u); }, false);
  // For a live answer audio is optional, but once present it must name the question it answers. A
  // detection is the reverse: it is still looking for questions, so naming one is refused.
  add("live answer with audio but no question", ActionKind::kLiveAnswer,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(1, 2); }, false);
  add("live answer with a question", ActionKind::kLiveAnswer,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(1, 2), r.audio->question = question; }, true);
  add("live answer without audio", ActionKind::kLiveAnswer, [&](ActionRequest& r) { r.session_id = *session; }, true);
  add("detection with a question", ActionKind::kQuestionDetection,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(1, 2), r.audio->question = question; }, false);
  // Only the kind differs from the compression case that follows: the same window marked final is
  // accepted for a detection and refused there.
  add("final detection", ActionKind::kQuestionDetection,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(1, 2), r.audio->final.value = true; }, true);
  add("final compression", ActionKind::kContextCompression,
      [&](ActionRequest& r) { r.session_id = *session, r.audio = window(1, 2), r.audio->final.value = true; }, false);
  for (const Case& c : cases) {
    // The copy shows that validating leaves the request as it was, whether it passes or not.
    const ActionRequest before = c.request;
    const Status status = validate(c.request);
    EXPECT_EQ(status.ok(), c.valid) << c.what;
    if (!status.ok()) {
      // All the refusals share one code, so only the case name tells which rule was broken.
      EXPECT_EQ(status.error(), kInvalidBody) << c.what;
    }
    EXPECT_EQ(c.request, before) << c.what;
  }
}

// Joins raw text instead of building a JSON value, so that a case can repeat a key. `members` must
// hold at least one, since a comma is placed before it.
std::string snapshot_text(const std::string& members) { return std::string(R"({"id":")") + kId + "\"," + members + "}"; }

// Unlike requests, snapshots may carry unknown keys, which are skipped and not written back. A
// repeated key is still refused, even when it is an unknown one.
TEST(ActionSnapshotRecord, ReadsLenientlyAndWritesAllSixKeys) {
  // The expiry is written in UTC with three decimals: 12:00:00.25+01:00 in one of the inputs loses
  // its hour and becomes 11:00:00.250Z. A timestamp without an offset names no fixed moment and is
  // refused.
  const std::string completed = std::string(R"({"id":")") + kId +
                                R"(","status":"completed","result":"r","error_code":null,)"
                                R"("source":{"provider":"openai","model":"m"},"expires_at":"2024-03-01T11:00:00.250Z"})";
  // Only the id and the status are required in the object form; the other four keys are read as
  // absent and written as null. The array form has no such leniency and needs all six values.
  check_reads<ActionSnapshot>({
      {"only the required keys", snapshot_text(R"("status":"failed")"),
       std::string(R"({"id":")") + kId +
           R"(","status":"failed","result":null,"error_code":null,"source":null,"expires_at":null})"},
      {"unknown keys skipped, offset kept in UTC",
       snapshot_text(R"("timing":{"ms":5},"status":"completed","result":"r",)"
                     R"("source":{"model":"m","provider":"openai","region":"x"},"expires_at":"2024-03-01T12:00:00.25+01:00")"),
       completed},
      {"one-key object forms", snapshot_text(R"("status":{"completed":null},"result":"r",)"
                                             R"("source":{"provider":{"openai":null},"model":"m"},"expires_at":"2024-03-01T11:00:00.250Z")"),
       completed},
      {"array form",
       std::string(R"([")") + kId + R"(","completed","r",null,["openai","m"],"2024-03-01T11:00:00.250Z"])", completed},
      {"array form, one short", std::string(R"([")") + kId + R"(","completed","r",null,null])", std::nullopt},
      {"provider outside the list", snapshot_text(R"("status":"completed","result":"r","source":{"provider":"mistral","model":"m"})"),
       std::nullopt},
      {"unknown status", snapshot_text(R"("status":"queued")"), std::nullopt},
      {"key given twice", snapshot_text(R"("status":"failed","status":"failed")"), std::nullopt},
      {"unknown key given twice", snapshot_text(R"("status":"failed","x":1,"x":2)"), std::nullopt},
      {"timestamp without offset", snapshot_text(R"("status":"running","expires_at":"2024-03-01T11:00:00")"),
       std::nullopt},
  });
  // These names must survive the round trip unchanged. One outside the list, such as "mistral"
  // above, makes the whole snapshot unreadable.
  for (const char* provider : {"groq", "openai", "openrouter", "gemini", "alibaba"}) {
    auto read = json::from_text<ActionSource>(std::string(R"({"provider":")") + provider + R"(","model":"m"})");
    ASSERT_TRUE(read.ok()) << provider;
    EXPECT_EQ(json::to_compact(*read), std::string(R"({"provider":")") + provider + R"(","model":"m"})");
  }
  // The label is separate from the JSON name: the same provider is written as "gemini".
  EXPECT_EQ(ai::label(ai::AiProvider::kGemini), "Google AI");
}

// A completed report needs either a non-blank result without a code, or no result and exactly
// RESULT_EXPIRED. A failed one may carry a code but no result, and a running one may not name a
// source.
TEST(ActionSnapshotRecord, ValidateRefusesInconsistentReports) {
  const auto id = *codec::Uuid::parse(kId);
  // The longest code accepted; one more letter is refused, as are an empty code and one with a
  // lower-case letter.
  const std::string code64(64, 'A');
  struct Case {
    const char* what;
    std::string members;
    bool valid;
  };
  const Case cases[] = {
      {"completed with a result", R"("status":"completed","result":"answer","source":{"provider":"groq","model":"m"})",
       true},
      {"completed with a blank result", R"("status":"completed","result":"  ")", false},
      {"completed, expired result", R"("status":"completed","error_code":"RESULT_EXPIRED")", true},
      {"completed, no result, other code", R"("status":"completed","error_code":"PROVIDER_FAILED")", false},
      {"completed, no result, no code", R"("status":"completed")", false},
      {"completed with a result and a code", R"("status":"completed","result":"r","error_code":"RESULT_EXPIRED")",
       false},
      {"failed with a result", R"("status":"failed","result":"r")", false},
      {"failed with a code", R"("status":"failed","error_code":"PROVIDER_FAILED")", true},
      {"running without anything", R"("status":"running")", true},
      {"code with a lower-case letter", R"("status":"failed","error_code":"PROVIDER_failed")", false},
      {"64-character code", R"("status":"failed","error_code":")" + code64 + "\"", true},
      {"65-character code", R"("status":"failed","error_code":")" + code64 + "A\"", false},
      {"empty code", R"("status":"failed","error_code":"")", false},
      {"running with a source", R"("status":"running","source":{"provider":"groq","model":"m"})", false},
      {"completed with a blank model", R"("status":"completed","result":"r","source":{"provider":"groq","model":" "})",
       false},
  };
  for (const Case& c : cases) {
    auto read = json::from_text<ActionSnapshot>(snapshot_text(c.members));
    // The contradictory reports must read without error too, because the reader checks form only
    // and leaves consistency to `validate`.
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error();
    auto checked = validate(*read, id);
    EXPECT_EQ(checked.ok(), c.valid) << c.what;
    if (checked.ok()) {
      // On success the snapshot comes back unchanged.
      EXPECT_EQ(*checked, *read) << c.what;
    } else {
      EXPECT_EQ(checked.error(), kInvalidPlatformResponse) << c.what;
    }
  }
  // This report passes under its own id, as in the case "running without anything". Here it is
  // refused only because another action was asked about.
  auto other = json::from_text<ActionSnapshot>(snapshot_text(R"("status":"running")"));
  ASSERT_TRUE(other.ok());
  auto mismatched = validate(*other, *codec::Uuid::parse(kSession));
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error(), kInvalidPlatformResponse);
}

TEST(ActionRecords, WritersProduceTheExactTexts) {
  const auto id = *codec::Uuid::parse(kId);
  const auto session = *codec::Uuid::parse(kSession);
  // An error made from a code alone counts as not rejected; the flag has to be set explicitly, as
  // in the next check.
  EXPECT_EQ(json::to_compact(ActionStartError::from_code("NETWORK_UNAVAILABLE")),
            R"({"code":"NETWORK_UNAVAILABLE","rejected":false})");
  EXPECT_EQ(json::to_compact(ActionStartError{"RATE_LIMITED", true}), R"({"code":"RATE_LIMITED","rejected":true})");
  // Wrapping the delta in `ActionProgress` is what puts the "type" key in front. The quote inside
  // the text must come out escaped.
  EXPECT_EQ(json::to_compact(ActionProgress(ProgressDelta{id, "Hel\"lo", true})),
            std::string(R"({"type":"delta","id":")") + kId + R"(","text":"Hel\"lo","reset":true})");
  EXPECT_EQ(json::to_compact(ActionProgress(ProgressWaiting{id, false})),
            std::string(R"({"type":"waiting","id":")") + kId + R"(","waiting":false})");

  // The second UUID is the owner here, not the session. The session is left empty and must be
  // written as null rather than dropped.
  const PendingNativeAction marker{id, session, std::nullopt, ActionKind::kLiveAnswer,
                                   VoiceRecovery{std::nullopt, "project", "Note", "Why?"}};
  const std::string marker_text =
      std::string(R"({"id":")") + kId + R"(","owner":")" + kSession +
      R"(","session_id":null,"kind":"live_answer","recovery":{"demo_scenario_id":null,"project_id":"project",)"
      R"("note_title":"Note","question":"Why?"}})";
  EXPECT_EQ(json::to_compact(marker), marker_text);
  // The text differs from the marker's own in several ways and still gives an equal record:
  // "version" and "x" are skipped, the missing session and scenario read as none, and
  // manual_answer becomes `kLiveAnswer`.
  auto reread = json::from_text<PendingNativeAction>(
      std::string(R"({"version":2,"id":")") + kId + R"(","owner":")" + kSession +
      R"(","kind":"manual_answer","recovery":{"project_id":"project","note_title":"Note","question":"Why?","x":1}})");
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(*reread, marker);
  // Unlike the session, the owner has no default, so a marker without one is not read at all.
  EXPECT_FALSE(json::from_text<PendingNativeAction>(std::string(R"({"id":")") + kId + R"(","kind":"summary"})").ok())
      << "owner is required";

  RecoveredVoice voice;
  voice.demo_scenario_id = "demo-1";
  voice.owner = session;
  voice.project_id = "project";
  voice.session_id = id;
  voice.recognized_text = "Why?";
  // 13:00 at +01:00 is written as 12:00:00Z. Whole seconds get no decimals, unlike the .250 in the
  // snapshot's expiry.
  voice.recording_started_at = *time::parse_rfc3339("2024-03-01T13:00:00+01:00");
  // The batch is free-form JSON and is written as given, here with one key. The voice's own keys
  // are in camel case, while the marker above uses underscores.
  voice.batch = json::Value{{"captureId", kId}};
  const std::vector<RecoveredVoice> list{voice};
  EXPECT_EQ(json::to_compact(list), std::string(R"([{"demoScenarioId":"demo-1","owner":")") + kSession +
                                        R"(","projectId":"project","sessionId":")" + kId +
                                        R"(","recognizedText":"Why?","recordingStartedAt":"2024-03-01T12:00:00Z",)"
                                        R"("batch":{"captureId":")" + kId + R"("}}])");
}

}  // namespace
}  // namespace kestro::cloud_actions
