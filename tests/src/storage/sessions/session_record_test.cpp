/*
 * Pins the JSON form of StoredSession in both directions: which keys are required, which defaults
 * fill the rest, the order and escaping of what is written, and the exact error for input that is
 * refused. Many inputs are built by with_base, which appends further members to the required ones.
 * The larger tables then send the same input through two readers, one working on text and one on
 * an already parsed value, and expect them to agree. Output is compared as literal text, so a
 * changed key name, key order or default shows up here. The tests share constants only and can run
 * in any order.
 */
#include "src/storage/sessions/session_record.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/storage/sessions/read_result.h"

namespace kestro::storage {
namespace {

using testing::read_outcome;
using testing::value_outcome;
using testing::without_position;

// Both ids are in lower case because they also serve as expected output: the writer gives ids back
// in lower case, even when they were read in upper case.
constexpr std::string_view kFirstId = "0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c";
constexpr std::string_view kSecondId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// The four required keys; cases add keys after them.
const std::string kBase = R"("id":"s1","title":"T","text":"x","updatedAt":"u")";

// Takes bare members, without braces or a leading comma, and places them after the four required
// keys. For example `"revision":0` gives
// `{"id":"s1","title":"T","text":"x","updatedAt":"u","revision":0}`. The comma is added only when
// there is something to follow it, so an empty argument still gives valid JSON.
std::string with_base(std::string_view more) {
  return "{" + kBase + (more.empty() ? "" : ",") + std::string(more) + "}";
}

// Builds the id through the same JSON reader that sessions use. The check is an EXPECT because
// ASSERT macros need a function returning void; the fallback in the return keeps a failed read
// from being dereferenced.
codec::Uuid uuid(std::string_view text) {
  auto id = json::from_value<codec::Uuid>(json::Value(std::string(text)));
  EXPECT_TRUE(id.ok()) << id.error();
  return id.ok() ? *id : codec::Uuid();
}

// Every key set, with texts that need escaping and per-capture lists of different lengths.
StoredSession full_session() {
  // The values differ from field to field where they can, so that two members swapped in the
  // reader or writer would change the expected text. The empty optionals in the lists have to come
  // out as null entries, holding their index, and not be skipped.
  StoredSession s;
  s.cloud_action_ids = {"a1"};
  s.owner_user_id = std::string(kFirstId);
  s.capture_session_durations_ms = {1200, std::nullopt};
  // One entry of each form: a single id, which is written as a plain string, and a list of two
  // ids, which is written as an array.
  s.capture_session_recording_ids = {voice::RecordingIds(uuid(kFirstId)),
                                     voice::RecordingIds(std::vector{uuid(kFirstId), uuid(kSecondId)})};
  s.capture_session_response_timestamps = {std::nullopt, "2024-05-01T10:00:09.000Z"};
  s.capture_session_questions = {std::vector<std::string>{"Which?\nA) one"}, std::nullopt};
  // The braces nest as list of answers, answer, options, then selected ids: two options, A and B,
  // with B selected.
  s.capture_session_quizzes = {std::nullopt,
                               std::vector<ai::QuizAnswer>{{{{"A", "one"}, {"B", "two"}}, {"B"}}}};
  s.capture_session_kinds = {"listen", "select"};
  s.capture_session_sources = {StoredAnalysisSource{"m1", "groq"}, std::nullopt};
  s.capture_session_starts = {0, 12};
  s.capture_session_timestamps = {"2024-05-01T10:00:00.000Z"};
  // In order: added, addedMs, modified, modifiedMs, writer. The -1 shows that the millisecond
  // fields are signed, while the two counters refuse negative numbers.
  s.capture_session_revisions = {{1, 1714557600000, 2, -1, "main"}};
  s.revision = 3;
  s.id = "s1";
  s.read_only = true;
  s.title = "Say \"hi\" \\ a/b";
  s.text = "Tab\there\nnext\x01 caf\xC3\xA9 \xF0\x9F\x98\x80";
  s.created_at = "2024-05-01T09:00:00.000Z";
  s.updated_at = "2024-05-01T10:00:09.000Z";
  s.context_id = "p1";
  return s;
}

// Of the twenty keys a full record has, captureSessionRevisions and revision are left out when
// they are empty or unset, which leaves eighteen. The others are written even at their defaults:
// lists as [], ownerUserId as null, createdAt and contextId as empty strings.
TEST(StoredSession, MinimalRecordReadsDefaultsAndWritesEighteenKeys) {
  auto session = json::from_text<StoredSession>(
      R"({"id":"s1","title":"T","text":"body","updatedAt":"2024-05-01T10:00:00.000Z"})");
  ASSERT_TRUE(session.ok()) << session.error();
  StoredSession expected;
  expected.id = "s1";
  expected.title = "T";
  expected.text = "body";
  expected.updated_at = "2024-05-01T10:00:00.000Z";
  // The expected value is a default-constructed session with the required fields filled in, so the
  // defaults the reader applies for absent keys must match the member defaults of the struct.
  EXPECT_EQ(*session, expected);
  EXPECT_EQ(json::to_compact(*session),
            R"({"cloudActionIds":[],"ownerUserId":null,"captureSessionDurationsMs":[],)"
            R"("captureSessionRecordingIds":[],"captureSessionResponseTimestamps":[],)"
            R"("captureSessionQuestions":[],"captureSessionQuizzes":[],"captureSessionKinds":[],)"
            R"("captureSessionSources":[],"captureSessionStarts":[],"captureSessionTimestamps":[],)"
            R"("id":"s1","readOnly":false,"title":"T","text":"body","createdAt":"",)"
            R"("updatedAt":"2024-05-01T10:00:00.000Z","contextId":""})");
}

TEST(StoredSession, FullRecordIsWrittenCompactInTableOrderAndReadsBack) {
  const StoredSession session = full_session();
  const std::string compact = json::to_compact(session);
  EXPECT_EQ(compact,
            R"({"cloudActionIds":["a1"],"ownerUserId":"0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c",)"
            R"("captureSessionDurationsMs":[1200,null],)"
            R"("captureSessionRecordingIds":["0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c",)"
            R"(["0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c","7d444840-9dc0-11d1-b245-5ffdce74fad2"]],)"
            R"("captureSessionResponseTimestamps":[null,"2024-05-01T10:00:09.000Z"],)"
            R"("captureSessionQuestions":[["Which?\nA) one"],null],)"
            R"("captureSessionQuizzes":[null,[{"options":[{"id":"A","text":"one"},)"
            R"({"id":"B","text":"two"}],"selectedOptionIds":["B"]}]],)"
            R"("captureSessionKinds":["listen","select"],)"
            R"("captureSessionSources":[{"model":"m1","provider":"groq"},null],)"
            R"("captureSessionStarts":[0,12],"captureSessionTimestamps":["2024-05-01T10:00:00.000Z"],)"
            R"("captureSessionRevisions":[{"added":1,"addedMs":1714557600000,"modified":2,)"
            R"("modifiedMs":-1,"writer":"main"}],"revision":3,"id":"s1","readOnly":true,)"
            R"("title":"Say \"hi\" \\ a/b","text":"Tab\there\nnext\u0001 café 😀",)"
            R"("createdAt":"2024-05-01T09:00:00.000Z","updatedAt":"2024-05-01T10:00:09.000Z",)"
            R"("contextId":"p1"})");

  // Every reader gives the record back: from compact text, pretty text and the JSON value.
  auto from_compact = json::from_text<StoredSession>(compact);
  // An ASSERT, since the next line dereferences the result; a failed read has to end the test here
  // with its error text.
  ASSERT_TRUE(from_compact.ok()) << from_compact.error();
  EXPECT_EQ(*from_compact, session);
  auto from_pretty = json::from_text<StoredSession>(json::to_pretty(session));
  ASSERT_TRUE(from_pretty.ok()) << from_pretty.error();
  EXPECT_EQ(*from_pretty, session);
  auto from_value = json::from_value<StoredSession>(json::to_value(session));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, session);
}

// Order has to survive in the parsed-value form too, not just in text. A value type that sorted
// its keys would fail at once, because captureSessionDurationsMs sorts before cloudActionIds.
TEST(StoredSession, ValueFormKeepsTableOrder) {
  const json::Value value = json::to_value(full_session());
  std::vector<std::string> keys;
  for (const auto& member : value.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cloudActionIds", "ownerUserId", "captureSessionDurationsMs",
                      "captureSessionRecordingIds", "captureSessionResponseTimestamps",
                      "captureSessionQuestions", "captureSessionQuizzes", "captureSessionKinds",
                      "captureSessionSources", "captureSessionStarts", "captureSessionTimestamps",
                      "captureSessionRevisions", "revision", "id", "readOnly", "title", "text",
                      "createdAt", "updatedAt", "contextId"}));
  // Nested records keep theirs too.
  const auto& revision = value["captureSessionRevisions"][0];
  std::vector<std::string> revision_keys;
  for (const auto& member : revision.items()) revision_keys.push_back(member.key());
  EXPECT_EQ(revision_keys,
            (std::vector<std::string>{"added", "addedMs", "modified", "modifiedMs", "writer"}));
  EXPECT_EQ(value["captureSessionSources"][0].begin().key(), "model");
}

// The queue is a plain array of sessions. The pretty form indents by two spaces, puts each element
// of a filled list on its own line and keeps an empty list as [] on the line of its key.
TEST(StoredSession, CleanupQueueIsWrittenPretty) {
  StoredSession s;
  s.capture_session_durations_ms = {std::nullopt};
  // A list holding one id must stay a list in the output; collapsing it to a plain string would
  // turn it into the other form of RecordingIds.
  s.capture_session_recording_ids = {voice::RecordingIds(std::vector{uuid(kFirstId)})};
  // The inner braces make one answer with no options and no selection, so the capture is written
  // as a list holding an object with two empty lists, not as an empty list.
  s.capture_session_quizzes = {std::vector<ai::QuizAnswer>{{}}};
  s.capture_session_kinds = {"screen"};
  s.capture_session_sources = {StoredAnalysisSource{"m", "p"}};
  s.capture_session_starts = {0};
  s.capture_session_timestamps = {"t"};
  s.capture_session_revisions = {{1, 5, 1, 5, "main"}};
  s.revision = 1;
  s.id = "s1";
  s.title = "T";
  s.text = "x";
  s.updated_at = "u";
  // Braces around a single session give a vector of one element, hence the outer brackets in the
  // expected text.
  EXPECT_EQ(json::to_pretty(std::vector{s}), R"([
  {
    "cloudActionIds": [],
    "ownerUserId": null,
    "captureSessionDurationsMs": [
      null
    ],
    "captureSessionRecordingIds": [
      [
        "0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c"
      ]
    ],
    "captureSessionResponseTimestamps": [],
    "captureSessionQuestions": [],
    "captureSessionQuizzes": [
      [
        {
          "options": [],
          "selectedOptionIds": []
        }
      ]
    ],
    "captureSessionKinds": [
      "screen"
    ],
    "captureSessionSources": [
      {
        "model": "m",
        "provider": "p"
      }
    ],
    "captureSessionStarts": [
      0
    ],
    "captureSessionTimestamps": [
      "t"
    ],
    "captureSessionRevisions": [
      {
        "added": 1,
        "addedMs": 5,
        "modified": 1,
        "modifiedMs": 5,
        "writer": "main"
      }
    ],
    "revision": 1,
    "id": "s1",
    "readOnly": false,
    "title": "T",
    "text": "x",
    "createdAt": "",
    "updatedAt": "u",
    "contextId": ""
  }
])");
}

// What reading and writing again does to the keys that are not written as they came.
TEST(StoredSession, RewriteNormalisesKeys) {
  // The keys that follow the revision fields, up to but not including contextId. That key is last
  // and differs between cases, so each case adds it with the closing brace; the comma at the end
  // of this text belongs to it.
  const std::string tail = R"("id":"s1","readOnly":false,"title":"T","text":"x","createdAt":"",)"
                           R"("updatedAt":"u",)";
  // The eleven keys before the revision fields, at their defaults and with a trailing comma. A
  // case that expects captureSessionRevisions or revision puts it between this and the tail. A
  // case that changes a key inside this run has to spell the whole run out.
  const std::string lists =
      R"("cloudActionIds":[],"ownerUserId":null,"captureSessionDurationsMs":[],)"
      R"("captureSessionRecordingIds":[],"captureSessionResponseTimestamps":[],)"
      R"("captureSessionQuestions":[],"captureSessionQuizzes":[],"captureSessionKinds":[],)"
      R"("captureSessionSources":[],"captureSessionStarts":[],"captureSessionTimestamps":[],)";
  struct Case {
    std::string_view name;
    std::string input;
    std::string written;
  };
  // Inputs are accepted but need not come back as they were. With `"presetId":"p9"` the value
  // lands in context_id and is written as `"contextId":"p9"`. A revision of 0 is kept while null
  // is dropped, so unset and zero are different states. Lists such as three starts beside one kind
  // and four durations are neither padded nor cut to a common length.
  const Case cases[] = {
      {"presetId comes back as contextId", with_base(R"("presetId":"p9")"),
       "{" + lists + tail + R"("contextId":"p9"})"},
      {"revision null is left out", with_base(R"("revision":null)"),
       "{" + lists + tail + R"("contextId":""})"},
      {"revision 0 stays", with_base(R"("revision":0)"),
       "{" + lists + R"("revision":0,)" + tail + R"("contextId":""})"},
      {"ownerUserId null is written as null", with_base(R"("ownerUserId":null)"),
       "{" + lists + tail + R"("contextId":""})"},
      {"empty revisions are left out", with_base(R"("captureSessionRevisions":[])"),
       "{" + lists + tail + R"("contextId":""})"},
      {"undeclared keys are dropped whatever their value",
       with_base(R"("x":{"deep":[1,{"y":null}]},"z":null,"w":[],"journalGeneration":4)"),
       "{" + lists + tail + R"("contextId":""})"},
      {"empty revision object gets all five keys", with_base(R"("captureSessionRevisions":[{"later":1}])"),
       "{" + lists +
           R"("captureSessionRevisions":[{"added":0,"addedMs":0,"modified":0,"modifiedMs":0,"writer":""}],)" +
           tail + R"("contextId":""})"},
      {"undeclared keys of a source are dropped",
       with_base(R"("captureSessionSources":[null,{"provider":"p","model":"m","extra":true}])"),
       R"({"cloudActionIds":[],"ownerUserId":null,"captureSessionDurationsMs":[],)"
       R"("captureSessionRecordingIds":[],"captureSessionResponseTimestamps":[],)"
       R"("captureSessionQuestions":[],"captureSessionQuizzes":[],"captureSessionKinds":[],)"
       R"("captureSessionSources":[null,{"model":"m","provider":"p"}],"captureSessionStarts":[],)"
       R"("captureSessionTimestamps":[],)" + tail + R"("contextId":""})"},
      {"lists of unequal lengths and equal offsets stay as they are",
       with_base(R"("captureSessionStarts":[3,3,3],"captureSessionKinds":["screen"],)"
                 R"("captureSessionDurationsMs":[null,1,2,3])"),
       R"({"cloudActionIds":[],"ownerUserId":null,"captureSessionDurationsMs":[null,1,2,3],)"
       R"("captureSessionRecordingIds":[],"captureSessionResponseTimestamps":[],)"
       R"("captureSessionQuestions":[],"captureSessionQuizzes":[],"captureSessionKinds":["screen"],)"
       R"("captureSessionSources":[],"captureSessionStarts":[3,3,3],"captureSessionTimestamps":[],)" +
           tail + R"("contextId":""})"},
  };
  for (const auto& c : cases) {
    auto session = json::from_text<StoredSession>(c.input);
    ASSERT_TRUE(session.ok()) << c.name << ": " << session.error();
    // The text is the first check; the session it came from then serves as the reference for the
    // value reader below.
    EXPECT_EQ(json::to_compact(*session), c.written) << c.name;
    // The parsed-value reader agrees.
    auto value = json::parse(c.input);
    // Parsing succeeds for these inputs because they are well-formed JSON; whatever the value
    // reader might object to can only show in the next step.
    ASSERT_TRUE(value.ok());
    auto from_value = json::from_value<StoredSession>(*value);
    ASSERT_TRUE(from_value.ok()) << c.name << ": " << from_value.error();
    EXPECT_EQ(*from_value, *session) << c.name;
  }
}

// An error is made of the path to the offending value and a message, such as
// captureSessionStarts[1] for the second start. A missing field is reported with the path of the
// object that lacks it, so at the top level there is no path at all.
TEST(StoredSession, RefusedValuesNameTheirPlace) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view error;  // without the text position
  };
  // When several required keys are missing, only the first in the tested order is named. For
  // integers the written form counts: 12.0 and 1e3 are refused as floating point although they are
  // whole. 18446744073709551616 is 2^64, one past the largest unsigned value, and is reported as
  // floating point. 9223372036854775808 is 2^63, which still fits an unsigned integer, so for
  // addedMs it is an integer out of range and not a wrong type.
  const Case cases[] = {
      // Required keys, tested for in the order id, title, text, updatedAt.
      {"no title and no updatedAt", R"({"id":"s1","text":"x"})", "missing field `title`"},
      {"no updatedAt", R"({"id":"s1","title":"T","text":"x"})", "missing field `updatedAt`"},
      {"nothing at all", "{}", "missing field `id`"},
      // null only where the record allows it.
      {"title null", R"({"id":"s1","title":null,"text":"x","updatedAt":"u"})",
       "title: invalid type: null, expected a string"},
      {"cloudActionIds null", with_base(R"("cloudActionIds":null)"),
       "cloudActionIds: invalid type: null, expected a sequence"},
      {"kinds null", with_base(R"("captureSessionKinds":null)"),
       "captureSessionKinds: invalid type: null, expected a sequence"},
      {"null kind", with_base(R"("captureSessionKinds":["screen",null])"),
       "captureSessionKinds[1]: invalid type: null, expected a string"},
      {"null cloud action id", with_base(R"("cloudActionIds":[null])"),
       "cloudActionIds[0]: invalid type: null, expected a string"},
      {"null start", with_base(R"("captureSessionStarts":[null])"),
       "captureSessionStarts[0]: invalid type: null, expected u64"},
      {"null timestamp", with_base(R"("captureSessionTimestamps":[null])"),
       "captureSessionTimestamps[0]: invalid type: null, expected a string"},
      {"null revision entry", with_base(R"("captureSessionRevisions":[null])"),
       "captureSessionRevisions[0]: invalid type: null, expected struct CaptureRevision"},
      {"readOnly null", with_base(R"("readOnly":null)"),
       "readOnly: invalid type: null, expected a boolean"},
      {"createdAt null", with_base(R"("createdAt":null)"),
       "createdAt: invalid type: null, expected a string"},
      {"contextId null", with_base(R"("contextId":null)"),
       "contextId: invalid type: null, expected a string"},
      // Integers: whole, in range, no sign for unsigned keys.
      {"negative start", with_base(R"("captureSessionStarts":[0,-1])"),
       "captureSessionStarts[1]: invalid value: integer `-1`, expected u64"},
      {"fractional start", with_base(R"("captureSessionStarts":[1.5])"),
       "captureSessionStarts[0]: invalid type: floating point `1.5`, expected u64"},
      {"start written with a fraction", with_base(R"("captureSessionStarts":[12.0])"),
       "captureSessionStarts[0]: invalid type: floating point `12.0`, expected u64"},
      {"start with an exponent", with_base(R"("captureSessionStarts":[1e3])"),
       "captureSessionStarts[0]: invalid type: floating point `1000.0`, expected u64"},
      {"start beyond 64 bits", with_base(R"("captureSessionStarts":[18446744073709551616])"),
       "captureSessionStarts[0]: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"negative duration", with_base(R"("captureSessionDurationsMs":[-1])"),
       "captureSessionDurationsMs[0]: invalid value: integer `-1`, expected u64"},
      {"fractional duration", with_base(R"("captureSessionDurationsMs":[1.5])"),
       "captureSessionDurationsMs[0]: invalid type: floating point `1.5`, expected u64"},
      {"negative revision", with_base(R"("revision":-1)"),
       "revision: invalid value: integer `-1`, expected u64"},
      {"revision as text", with_base(R"("revision":"1")"),
       "revision: invalid type: string, expected u64"},
      {"addedMs beyond i64", with_base(R"("captureSessionRevisions":[{"addedMs":9223372036854775808}])"),
       "captureSessionRevisions[0].addedMs: invalid value: integer `9223372036854775808`, expected i64"},
      {"negative added", with_base(R"("captureSessionRevisions":[{"added":-2}])"),
       "captureSessionRevisions[0].added: invalid value: integer `-2`, expected u64"},
      // Nested records fail the whole record.
      {"source without model", with_base(R"("captureSessionSources":[{"provider":"p"}])"),
       "captureSessionSources[0]: missing field `model`"},
      {"source without provider", with_base(R"("captureSessionSources":[{"model":"m"}])"),
       "captureSessionSources[0]: missing field `provider`"},
      {"source as text", with_base(R"("captureSessionSources":["groq"])"),
       "captureSessionSources[0]: invalid type: string, expected struct StoredAnalysisSource"},
      {"quiz with an undeclared key",
       with_base(R"("captureSessionQuizzes":[[{"options":[],"selectedOptionIds":[],"note":1}]])"),
       "captureSessionQuizzes[0][0]: unknown field `note`, expected `options` or `selectedOptionIds`"},
      {"quiz option with an undeclared key",
       with_base(R"("captureSessionQuizzes":[[{"options":[{"id":"A","text":"a","x":null}],"selectedOptionIds":[]}]])"),
       "captureSessionQuizzes[0][0].options[0]: unknown field `x`, expected `id` or `text`"},
      {"quiz without selection", with_base(R"("captureSessionQuizzes":[[{"options":[]}]])"),
       "captureSessionQuizzes[0][0]: missing field `selectedOptionIds`"},
      {"question list with a number", with_base(R"("captureSessionQuestions":[["q",1]])"),
       "captureSessionQuestions[0][1]: invalid type: integer `1`, expected a string"},
      // The value itself.
      {"not an object", R"("s1")", "invalid type: string, expected struct StoredSession"},
      {"null", "null", "invalid type: null, expected struct StoredSession"},
  };
  for (const auto& c : cases) {
    // The text reader ends its message with a line and column, which a parsed value cannot have.
    // That part is removed here so that one expected string serves both readers.
    EXPECT_EQ(without_position(read_outcome<StoredSession>(c.input)), c.error) << c.name;
    EXPECT_EQ(value_outcome<StoredSession>(c.input), c.error) << c.name << " (from a value)";
  }
}

// Both names fill context_id, so giving both is a duplicate even though the names differ. In the
// one check that keeps the position, column 24 is the opening quote of the second title: the text
// up to the first comma takes 11 characters and `"title":"T",` another 12.
TEST(StoredSession, ContextIdAndPresetIdAreOneKey) {
  auto preset = json::from_text<StoredSession>(with_base(R"("presetId":"p1")"));
  ASSERT_TRUE(preset.ok()) << preset.error();
  EXPECT_EQ(preset->context_id, "p1");

  // Both orders are tried because the error must name contextId whichever of the two comes second.
  // The value reader has to notice it as well, since the two names are separate members of the
  // parsed object.
  for (std::string_view both : {R"("contextId":"a","presetId":"b")", R"("presetId":"b","contextId":"a")"}) {
    EXPECT_EQ(without_position(read_outcome<StoredSession>(with_base(both))),
              "duplicate field `contextId`")
        << both;
    EXPECT_EQ(value_outcome<StoredSession>(with_base(both)), "duplicate field `contextId`") << both;
  }
  // A key repeated in the text is refused and named, the text reader's position included.
  EXPECT_EQ(read_outcome<StoredSession>(R"({"id":"s1","title":"T","title":"U","text":"x","updatedAt":"u"})"),
            "duplicate field `title` at line 1 column 24");
  // The same alias given twice is also reported under the name contextId, not under the one that
  // was written.
  EXPECT_EQ(without_position(read_outcome<StoredSession>(with_base(R"("presetId":"a","presetId":"b")"))),
            "duplicate field `contextId`");
}

// The limits 2^64-1, -2^63 and 2^63-1 have to pass unchanged in both directions. A detour through
// double would break this, as it has 53 bits of precision and would round 2^64-1 up to 2^64.
TEST(StoredSession, IntegersUseTheirFullWidth) {
  auto session = json::from_text<StoredSession>(with_base(
      R"("captureSessionStarts":[18446744073709551615],"revision":18446744073709551615,)"
      R"("captureSessionRevisions":[{"addedMs":-9223372036854775808,"modifiedMs":9223372036854775807}])"));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->capture_session_starts, std::vector<std::uint64_t>{18446744073709551615u});
  EXPECT_EQ(session->revision, 18446744073709551615u);
  // Using at() makes an empty list throw and fail the test instead of reading past its end.
  EXPECT_EQ(session->capture_session_revisions.at(0).added_ms, INT64_MIN);
  EXPECT_EQ(session->capture_session_revisions.at(0).modified_ms, INT64_MAX);
  const std::string written = json::to_compact(*session);
  // Checked in the written text as well, because a writer could lose digits that the reader had
  // kept.
  EXPECT_NE(written.find(R"("captureSessionStarts":[18446744073709551615])"), std::string::npos);
  EXPECT_NE(written.find(R"("addedMs":-9223372036854775808)"), std::string::npos);
}

// Four states have to stay apart: null, a single id, a list of one id and an empty list. The
// single id is given in upper case, and it must equal the id read from lower case.
TEST(RecordingIds, OneIdOrAListOfIds) {
  auto session = json::from_text<StoredSession>(with_base(
      R"("captureSessionRecordingIds":[null,"0B9F1C52-3D4E-4F6A-8B7C-9D0E1F2A3B4C",)"
      R"(["7d444840-9dc0-11d1-b245-5ffdce74fad2"],[]])"));
  ASSERT_TRUE(session.ok()) << session.error();
  const auto& ids = session->capture_session_recording_ids;
  // Guards the indexing below: a shorter list would otherwise be read out of bounds.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_FALSE(ids[0].has_value());
  EXPECT_EQ(ids[1], voice::RecordingIds(uuid(kFirstId)));
  EXPECT_EQ(ids[2], voice::RecordingIds(std::vector{uuid(kSecondId)}));
  EXPECT_EQ(ids[3], voice::RecordingIds(std::vector<codec::Uuid>{}));
  // Written in lower case, a one-element list staying a list.
  EXPECT_EQ(json::to_value(*session)["captureSessionRecordingIds"].dump(),
            R"([null,"0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c",["7d444840-9dc0-11d1-b245-5ffdce74fad2"],[]])");
}

// Neither a single id nor a list of ids fits these entries. The error stops at the entry and names
// the type: for the list whose second element is 7 the path is still
// captureSessionRecordingIds[0], not [0][1], because no form is singled out as the intended one.
TEST(RecordingIds, AnyOtherShapeRefusesTheSession) {
  // The entry with misplaced hyphens still has the usual 36 characters, so a check of the length
  // alone would accept it.
  const std::string_view refused[] = {
      "5",
      R"("not-a-uuid")",
      R"("0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4")",    // one digit short
      R"("0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4g")",   // not hexadecimal
      R"("0b9f1c523d4e-4f6a-8b7c-9d0e1f2a3b4c0")",   // hyphens misplaced
      R"(["0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c",7])",
      R"({"id":"0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c"})",
  };
  for (std::string_view entry : refused) {
    const std::string text = with_base(R"("captureSessionRecordingIds":[)" + std::string(entry) + "]");
    const std::string expected =
        "captureSessionRecordingIds[0]: data did not match any variant of untagged enum RecordingIds";
    EXPECT_EQ(without_position(read_outcome<StoredSession>(text)), expected) << entry;
    EXPECT_EQ(value_outcome<StoredSession>(text), expected) << entry;
  }
}

// A null entry means the capture has no quiz, while an empty selectedOptionIds is a quiz without a
// choice. The key itself must be present in the second case; the table of refused values covers
// its absence.
TEST(QuizAnswer, NullCaptureAndUndecidedQuizRead) {
  auto session = json::from_text<StoredSession>(with_base(
      R"("captureSessionQuizzes":[null,[{"options":[{"id":"A","text":"a"},{"id":"B","text":"b"}],)"
      R"("selectedOptionIds":[]}]])"));
  ASSERT_TRUE(session.ok()) << session.error();
  const auto& quizzes = session->capture_session_quizzes;
  ASSERT_EQ(quizzes.size(), 2u);
  EXPECT_FALSE(quizzes[0].has_value());
  ASSERT_TRUE(quizzes[1].has_value());
  // The last pair of empty braces is the selection; the options before it keep the order of the
  // input.
  EXPECT_EQ(*quizzes[1], (std::vector<ai::QuizAnswer>{{{{"A", "a"}, {"B", "b"}}, {}}}));
}

}  // namespace
}  // namespace kestro::storage
