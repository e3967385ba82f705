/*
 * Pins down the JSON form of the sessions document: which keys may be missing, what is refused and
 * with which message, and the exact text that is written. Most tests parse a text into a
 * SessionsState and compare the state, or write it again and read that back. The table of bad
 * documents goes through two readers, one fed with text and one with a parsed JSON value, and
 * expects the same message from both. Positions in the text are checked apart from that table, as
 * is a key repeated in the text.
 */
#include "src/storage/sessions/sessions_document.h"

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

// The other session keys may be left out and take defaults; a session without updatedAt is
// refused, as the cases below show.
constexpr std::string_view kSession = R"({"id":"s1","title":"T","text":"x","updatedAt":"u"})";

// Puts raw JSON around the given sessions. `more` goes in front of the sessions key, so it must
// end with its own comma: `"activeSessionId":"gone",` gives
// {"activeSessionId":"gone","sessions":[...]}.
std::string document_with(std::string_view sessions, std::string_view more = {}) {
  return "{" + std::string(more) + R"("sessions":[)" + std::string(sessions) + "]}";
}

TEST(SessionsState, FrontEndsEmptyDocumentReadsWithBackfillZero) {
  auto state = json::from_text<SessionsState>(
      R"({"activeSessionId":null,"orderInitialized":true,"seededSessionIds":[],"sessions":[]})");
  ASSERT_TRUE(state.ok()) << state.error();
  // The fields stand in the order in which the keys are written: active id, order flag, backfill
  // version, sessions, seeded ids. The absent backfill version reads as 0.
  EXPECT_EQ(*state, (SessionsState{std::nullopt, true, 0, {}, {}}));
}

// Of the five keys sessions alone is required, which the first case of the refusal table confirms
// from the other side.
TEST(SessionsState, MissingKeysTakeTheirDefaultsAndAllFiveAreWritten) {
  auto state = json::from_text<SessionsState>(R"({"sessions":[]})");
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(*state, SessionsState{});
  // A missing active id is written as null rather than left out, so the output has the same five
  // keys whatever the input had.
  EXPECT_EQ(json::to_compact(*state),
            R"({"activeSessionId":null,"orderInitialized":false,"analysisBackfillVersion":0,)"
            R"("sessions":[],"seededSessionIds":[]})");
}

// Unknown keys are no error, but they aren't carried along either: reading a document and writing
// it again loses them. They stand before and between known keys here to show that reading goes on
// after them.
TEST(SessionsState, StoreKeyAndUndeclaredKeysAreSkipped) {
  const std::string text =
      R"({"journalGeneration":"g1","activeSessionId":"s1","future":{"a":[1]},)"
      R"("analysisBackfillVersion":1,"sessions":[)" + std::string(kSession) +
      R"(],"seededSessionIds":["seed"]})";
  auto state = json::from_text<SessionsState>(text);
  ASSERT_TRUE(state.ok()) << state.error();
  const std::string written = json::to_compact(*state);
  EXPECT_EQ(written.find("journalGeneration"), std::string::npos);
  EXPECT_EQ(written.find("future"), std::string::npos);
  EXPECT_EQ(state->active_session_id, "s1");
  EXPECT_EQ(state->analysis_backfill_version, 1u);
  EXPECT_EQ(state->seeded_session_ids, std::vector<std::string>{"seed"});
}

TEST(SessionsState, ReaderChecksNoRelationsBetweenKeys) {
  // An active id naming no session, two sessions with one id, unequal per-capture lists.
  const std::string text = document_with(
      R"({"id":"s1","title":"A","text":"x","updatedAt":"u","captureSessionStarts":[0,9],"captureSessionKinds":[]},)"
      R"({"id":"s1","title":"B","text":"y","updatedAt":"u"})",
      R"("activeSessionId":"gone",)");
  auto state = json::from_text<SessionsState>(text);
  ASSERT_TRUE(state.ok()) << state.error();
  // Both sessions with the id s1 stay, in document order; the reader neither merges them nor drops
  // one. Code that looks a session up by id can't count on the reader for uniqueness.
  ASSERT_EQ(state->sessions.size(), 2u);
  EXPECT_EQ(state->sessions[0].title, "A");
  EXPECT_EQ(state->sessions[1].title, "B");
  // Writing doesn't tidy up either: the lists of two starts and no kinds, and the dangling active
  // id, come back as they were.
  auto again = json::from_text<SessionsState>(json::to_compact(*state));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *state);
}

// One wrong value anywhere means no state at all, not a state with that part left out. The message
// starts with the path to the value, with list indexes counted from 0.
TEST(SessionsState, OneBadValueRefusesTheWholeDocument) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view error;  // without the text position
  };
  const std::string good = std::string(kSession);
  // The bad session after a good one is reported as sessions[1]. presetId and contextId are two
  // names for one field, so having both is a duplicate even though the keys differ, and the
  // message uses contextId. 4294967296 is one more than the largest u32, 4294967295, and 1.0 is
  // refused although it is a whole number. Null is fine for the active id but not for the flag or
  // the lists.
  const Case cases[] = {
      {"no sessions", R"({"activeSessionId":null})", "missing field `sessions`"},
      {"sessions null", R"({"sessions":null})", "sessions: invalid type: null, expected a sequence"},
      {"sessions an object", R"({"sessions":{}})", "sessions: invalid type: map, expected a sequence"},
      {"a session without updatedAt", document_with(good + R"(,{"id":"s2","title":"T","text":"x"})"),
       "sessions[1]: missing field `updatedAt`"},
      {"a session with cloudActionIds null",
       document_with(R"({"id":"s2","title":"T","text":"x","updatedAt":"u","cloudActionIds":null})"),
       "sessions[0].cloudActionIds: invalid type: null, expected a sequence"},
      {"a session with both project keys",
       document_with(R"({"id":"s2","title":"T","text":"x","updatedAt":"u","presetId":"a","contextId":"b"})"),
       "sessions[0]: duplicate field `contextId`"},
      {"a session that is a text", document_with(R"("s1")"),
       "sessions[0]: invalid type: string, expected struct StoredSession"},
      {"a bad revision entry",
       document_with(R"({"id":"s2","title":"T","text":"x","updatedAt":"u","captureSessionRevisions":[{"writer":1}]})"),
       "sessions[0].captureSessionRevisions[0].writer: invalid type: integer `1`, expected a string"},
      {"a revision that is a text",
       document_with(R"({"id":"s2","title":"T","text":"x","updatedAt":"u","captureSessionRevisions":[7]})"),
       "sessions[0].captureSessionRevisions[0]: invalid type: integer `7`, expected struct CaptureRevision"},
      {"a bad recording id",
       document_with(R"({"id":"s2","title":"T","text":"x","updatedAt":"u","captureSessionRecordingIds":[1]})"),
       "sessions[0].captureSessionRecordingIds[0]: data did not match any variant of untagged enum "
       "RecordingIds"},
      {"backfill version beyond 32 bits", document_with("", R"("analysisBackfillVersion":4294967296,)"),
       "analysisBackfillVersion: invalid value: integer `4294967296`, expected u32"},
      {"negative backfill version", document_with("", R"("analysisBackfillVersion":-1,)"),
       "analysisBackfillVersion: invalid value: integer `-1`, expected u32"},
      {"backfill version with a fraction", document_with("", R"("analysisBackfillVersion":1.0,)"),
       "analysisBackfillVersion: invalid type: floating point `1.0`, expected u32"},
      {"orderInitialized null", document_with("", R"("orderInitialized":null,)"),
       "orderInitialized: invalid type: null, expected a boolean"},
      {"seeded ids null", document_with("", R"("seededSessionIds":null,)"),
       "seededSessionIds: invalid type: null, expected a sequence"},
      {"active id a number", document_with("", R"("activeSessionId":5,)"),
       "activeSessionId: invalid type: integer `5`, expected a string"},
      {"not an object", "true", "invalid type: boolean `true`, expected struct SessionsState"},
  };
  for (const auto& c : cases) {
    // The text reader adds a position to its message, which is cut off here so that one expected
    // string serves both readers.
    EXPECT_EQ(without_position(read_outcome<SessionsState>(c.input)), c.error) << c.name;
    // Compared without cutting anything, so a message from a parsed value must carry no position.
    EXPECT_EQ(value_outcome<SessionsState>(c.input), c.error) << c.name << " (from a value)";
  }
}

TEST(SessionsState, TextReaderRefusesRepeatedKeysAndGivesThePosition) {
  // Column 25 is the opening quote of the second key: the first key takes columns 1 to 18, the
  // colon 19, true 20 to 23 and the comma 24.
  EXPECT_EQ(read_outcome<SessionsState>("{\"sessions\":[],\n\"orderInitialized\":true,\"orderInitialized\":false}"),
            "duplicate field `orderInitialized` at line 2 column 25");
  // A repeated key inside a skipped member refuses the document too.
  EXPECT_NE(read_outcome<SessionsState>(R"({"sessions":[],"extra":{"a":1,"a":2}})"), "ok");
  EXPECT_EQ(read_outcome<SessionsState>(document_with(R"({"id":"s1","title":"T","text":"x","updatedAt":"u"},)"
                                                      "\n" R"({"id":"s2","title":"T","text":"x"})")),
            "sessions[1]: missing field `updatedAt` at line 2 column 1");
}

// Fixes the layout byte for byte: two spaces per level, empty lists on one line, and the keys in a
// set order. The session's revision and captureSessionRevisions are unset here and don't appear,
// while an unset owner is written as null.
TEST(SessionsState, PrettyFormOfADocument) {
  SessionsState state;
  state.active_session_id = "s1";
  state.analysis_backfill_version = 1;
  StoredSession session;
  session.id = "s1";
  session.title = "T";
  session.text = "x";
  session.updated_at = "u";
  state.sessions = {session};
  state.seeded_session_ids = {"seed-1"};
  EXPECT_EQ(json::to_pretty(state), R"({
  "activeSessionId": "s1",
  "orderInitialized": false,
  "analysisBackfillVersion": 1,
  "sessions": [
    {
      "cloudActionIds": [],
      "ownerUserId": null,
      "captureSessionDurationsMs": [],
      "captureSessionRecordingIds": [],
      "captureSessionResponseTimestamps": [],
      "captureSessionQuestions": [],
      "captureSessionQuizzes": [],
      "captureSessionKinds": [],
      "captureSessionSources": [],
      "captureSessionStarts": [],
      "captureSessionTimestamps": [],
      "id": "s1",
      "readOnly": false,
      "title": "T",
      "text": "x",
      "createdAt": "",
      "updatedAt": "u",
      "contextId": ""
    }
  ],
  "seededSessionIds": [
    "seed-1"
  ]
})");
  // The keys left out above must read back as unset, or the two states would differ.
  auto back = json::from_text<SessionsState>(json::to_pretty(state));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, state);
}

}  // namespace
}  // namespace kestro::storage
