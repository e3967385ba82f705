/*
 * Checks the JSON form of SessionsMutation, a choice of six kinds told apart by a type member.
 * Tables of inputs are read once directly from text and once through a parsed JSON value, and both
 * ways must give the same mutation or the same error wording. Accepted mutations are also written
 * back as an object with the type first, whatever order or form came in. The last test covers
 * lists, where one bad element fails the whole read.
 */
#include "src/storage/sessions/session_mutations.h"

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

// createdAt and the capture lists are absent, so reading this also tests their defaults.
constexpr std::string_view kSession = R"({"id":"s1","title":"T","text":"x","updatedAt":"u"})";
// The same session as written: members absent from kSession appear with their defaults, such as
// null for ownerUserId and an empty text for contextId. The comparison is on exact text, so adding
// or moving a written member means changing this constant.
constexpr std::string_view kSessionWritten =
    R"({"cloudActionIds":[],"ownerUserId":null,"captureSessionDurationsMs":[],)"
    R"("captureSessionRecordingIds":[],"captureSessionResponseTimestamps":[],)"
    R"("captureSessionQuestions":[],"captureSessionQuizzes":[],"captureSessionKinds":[],)"
    R"("captureSessionSources":[],"captureSessionStarts":[],"captureSessionTimestamps":[],)"
    R"("id":"s1","readOnly":false,"title":"T","text":"x","createdAt":"","updatedAt":"u",)"
    R"("contextId":""})";

// Must stay equal to kSession as read. Fields not set here keep the struct's own defaults, so the
// comparison fails if the reader's default for an absent member differs from them.
StoredSession minimal_session() {
  StoredSession s;
  s.id = "s1";
  s.title = "T";
  s.text = "x";
  s.updated_at = "u";
  return s;
}

// Each kind as received (members in any order, extra members) and as echoed.
TEST(SessionsMutation, EveryKindReadsAndIsWrittenTypeFirst) {
  struct Case {
    std::string input;
    SessionsMutation expected;
    std::string written;
  };
  const std::string session(kSession);
  const std::string session_written(kSessionWritten);
  // In the first case type comes last, after a member the kind does not have: the reader cannot
  // rely on knowing the kind before it meets the other members, and count is dropped from the
  // written form.
  const Case cases[] = {
      {R"({"sessionId":"a","count":7,"type":"selectSession"})", SelectSession{"a"},
       R"({"type":"selectSession","sessionId":"a"})"},
      {R"({"type":"createSession","session":)" + session + "}", CreateSession{minimal_session()},
       R"({"type":"createSession","session":)" + session_written + "}"},
      {R"({"session":)" + session + R"(,"type":"updateSession"})", UpdateSession{minimal_session()},
       R"({"type":"updateSession","session":)" + session_written + "}"},
      {R"({"updatedAt":"2024-05-01T10:00:00Z","title":"New","type":"renameSession","sessionId":"a"})",
       RenameSession{"a", "New", "2024-05-01T10:00:00Z"},
       R"({"type":"renameSession","sessionId":"a","title":"New","updatedAt":"2024-05-01T10:00:00Z"})"},
      {R"({"type":"reorderSessions","sessionIds":["b","a"],"extra":{"x":null}})",
       ReorderSessions{{"b", "a"}}, R"({"type":"reorderSessions","sessionIds":["b","a"]})"},
      {R"({"type":"deleteSessions","sessionIds":[]})", DeleteSessions{},
       R"({"type":"deleteSessions","sessionIds":[]})"},
      // The array form: the type, then the members in declaration order.
      {R"(["renameSession","a","New","u"])", RenameSession{"a", "New", "u"},
       R"({"type":"renameSession","sessionId":"a","title":"New","updatedAt":"u"})"},
      {R"(["createSession",)" + session + "]", CreateSession{minimal_session()},
       R"({"type":"createSession","session":)" + session_written + "}"},
  };
  for (const auto& c : cases) {
    auto mutation = json::from_text<SessionsMutation>(c.input);
    ASSERT_TRUE(mutation.ok()) << c.input << ": " << mutation.error();
    EXPECT_EQ(*mutation, c.expected) << c.input;
    EXPECT_EQ(json::to_compact(*mutation), c.written) << c.input;
    auto value = json::parse(c.input);
    ASSERT_TRUE(value.ok());
    auto from_value = json::from_value<SessionsMutation>(*value);
    ASSERT_TRUE(from_value.ok()) << c.input << ": " << from_value.error();
    EXPECT_EQ(*from_value, c.expected) << c.input;
  }
}

TEST(SessionsMutation, RefusedMessages) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view error;  // without the text position
  };
  // Errors name the path of the offending member. In the array form the counted length leaves out
  // the type: ["renameSession","a","t"] has two members after it where three are needed, hence
  // invalid length 2. An unknown kind is reported at type in an object but at [0] in an array.
  const Case cases[] = {
      {"kind in the wrong case", R"({"type":"SelectSession","sessionId":"a"})",
       "type: unknown variant, expected one of `selectSession`, `createSession`, `updateSession`, "
       "`renameSession`, `reorderSessions`, `deleteSessions`"},
      {"no type although the members fit one kind", R"({"sessionId":"a"})", "missing field `type`"},
      {"type not a text", R"({"type":null,"sessionId":"a"})",
       "type: invalid type: null, expected variant identifier"},
      {"not an object", R"("selectSession")",
       "invalid type: string, expected internally tagged enum SessionsMutation"},
      {"a number", "3", "invalid type: integer `3`, expected internally tagged enum SessionsMutation"},
      {"rename without updatedAt", R"({"type":"renameSession","sessionId":"a","title":"t"})",
       "missing field `updatedAt`"},
      {"null member", R"({"type":"selectSession","sessionId":null})",
       "sessionId: invalid type: null, expected a string"},
      {"number among the ids", R"({"type":"reorderSessions","sessionIds":["a",2]})",
       "sessionIds[1]: invalid type: integer `2`, expected a string"},
      {"ids null", R"({"type":"deleteSessions","sessionIds":null})",
       "sessionIds: invalid type: null, expected a sequence"},
      {"session without title", R"({"type":"createSession","session":{"id":"s","text":"x"}})",
       "session: missing field `title`"},
      {"session with a bad start",
       R"({"type":"updateSession","session":{"id":"s","title":"T","text":"x","updatedAt":"u","captureSessionStarts":[-1]}})",
       "session.captureSessionStarts[0]: invalid value: integer `-1`, expected u64"},
      {"session null", R"({"type":"updateSession","session":null})",
       "session: invalid type: null, expected struct StoredSession"},
      {"array too short", R"(["renameSession","a","t"])",
       "invalid length 2, expected struct variant SessionsMutation::RenameSession with 3 elements"},
      {"array too long", R"(["deleteSessions",[],[]])",
       "invalid length 2, expected struct variant SessionsMutation::DeleteSessions with 1 element"},
      {"array with an unknown kind", R"(["select",[]])",
       "[0]: unknown variant, expected one of `selectSession`, `createSession`, `updateSession`, "
       "`renameSession`, `reorderSessions`, `deleteSessions`"},
      {"empty array", "[]", "missing field `type`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(read_outcome<SessionsMutation>(c.input)), c.error) << c.name;
    // Compared without stripping: errors from a value have no position to remove, so the wording
    // must match as it is.
    EXPECT_EQ(value_outcome<SessionsMutation>(c.input), c.error) << c.name << " (from a value)";
  }
  // Repetitions can only be seen in text.
  EXPECT_EQ(read_outcome<SessionsMutation>(R"({"type":"selectSession","sessionId":"a","type":"selectSession"})"),
            "duplicate field `type` at line 1 column 41");
  // The column is that of the repeated key's opening quote. Here the brace, the type member and
  // its comma fill columns 1 to 25, and the first sessionIds with its empty list and comma fills
  // 26 to 41, so the second one starts at 42.
  EXPECT_EQ(read_outcome<SessionsMutation>(R"({"type":"deleteSessions","sessionIds":[],"sessionIds":[]})"),
            "duplicate field `sessionIds` at line 1 column 42");
}

TEST(SessionsMutation, ListIsAllOrNothing) {
  auto empty = json::from_text<std::vector<SessionsMutation>>("[]");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  // A lone mutation is not taken as a list of one.
  EXPECT_EQ(read_outcome<std::vector<SessionsMutation>>(R"({"type":"selectSession","sessionId":"a"})"),
            "invalid type: map, expected a sequence at line 1 column 1");
  // The first element is valid, yet the result is an error and no partial list; the path [1] says
  // which element failed.
  EXPECT_EQ(without_position(read_outcome<std::vector<SessionsMutation>>(
                R"([{"type":"selectSession","sessionId":"a"},{"type":"deleteSessions"}])")),
            "[1]: missing field `sessionIds`");

  const std::vector<SessionsMutation> batch = {SelectSession{"a"}, RenameSession{"a", "T", "u"},
                                               DeleteSessions{{"b"}}};
  // List order is kept on writing and on reading back; the vector comparison below would fail if
  // two mutations swapped places.
  EXPECT_EQ(json::to_compact(batch),
            R"([{"type":"selectSession","sessionId":"a"},)"
            R"({"type":"renameSession","sessionId":"a","title":"T","updatedAt":"u"},)"
            R"({"type":"deleteSessions","sessionIds":["b"]}])");
  auto back = json::from_text<std::vector<SessionsMutation>>(json::to_compact(batch));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, batch);
}

}  // namespace
}  // namespace kestro::storage
