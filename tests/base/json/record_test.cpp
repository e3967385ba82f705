#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kestro::json {
namespace {

// A stand-in for an identifier type that converts itself by hand.
struct TestId {
  std::string text;
  friend bool operator==(const TestId&, const TestId&) = default;
};

}  // namespace

template <>
struct Codec<TestId> {
  static Result<TestId> read(const Value& value) {
    if (!value.is_string()) return Err(invalid_type(value, "a UUID"));
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 36 || text[8] != '-' || text[13] != '-') return Err(invalid_value(value, "a UUID"));
    return TestId{text};
  }
  static Value write(const TestId& id) { return id.text; }
};

namespace {

using RecordingIds = std::variant<TestId, std::vector<TestId>>;

}  // namespace

template <>
struct Describe<RecordingIds> {
  static constexpr auto describe() { return untagged<RecordingIds>("RecordingIds"); }
};

namespace {

struct QuizOption {
  std::string id;
  std::string text;
  friend bool operator==(const QuizOption&, const QuizOption&) = default;
  static constexpr auto describe() {
    return record("QuizOption", field(&QuizOption::id, "id"), field(&QuizOption::text, "text"))
        .deny_unknown_fields();
  }
};

struct QuizAnswer {
  std::vector<QuizOption> options;
  std::vector<std::string> selected;
  friend bool operator==(const QuizAnswer&, const QuizAnswer&) = default;
  static constexpr auto describe() {
    return record("QuizAnswer", field(&QuizAnswer::options, "options"),
                  field(&QuizAnswer::selected, "selectedOptionIds"))
        .deny_unknown_fields();
  }
};

struct StoredAnalysisSource {
  std::string model;
  std::string provider;
  friend bool operator==(const StoredAnalysisSource&, const StoredAnalysisSource&) = default;
  static constexpr auto describe() {
    return record("StoredAnalysisSource", field(&StoredAnalysisSource::model, "model"),
                  field(&StoredAnalysisSource::provider, "provider"));
  }
};

struct CaptureRevision {
  std::uint64_t added = 0;
  std::int64_t added_ms = 0;
  std::uint64_t modified = 0;
  std::int64_t modified_ms = 0;
  std::string writer;
  friend bool operator==(const CaptureRevision&, const CaptureRevision&) = default;
  static constexpr auto describe() {
    using R = CaptureRevision;
    return record("CaptureRevision", field(&R::added, "added").optional(),
                  field(&R::added_ms, "addedMs").optional(),
                  field(&R::modified, "modified").optional(),
                  field(&R::modified_ms, "modifiedMs").optional(),
                  field(&R::writer, "writer").optional());
  }
};

struct StoredSession {
  std::vector<std::string> cloud_action_ids;
  std::optional<std::string> owner_user_id;
  std::vector<std::optional<std::uint64_t>> durations_ms;
  std::vector<std::optional<RecordingIds>> recording_ids;
  std::vector<std::optional<std::string>> response_timestamps;
  std::vector<std::optional<std::vector<std::string>>> questions;
  std::vector<std::optional<std::vector<QuizAnswer>>> quizzes;
  std::vector<std::string> kinds;
  std::vector<std::optional<StoredAnalysisSource>> sources;
  std::vector<std::uint64_t> starts;
  std::vector<std::string> timestamps;
  std::vector<CaptureRevision> revisions;
  std::optional<std::uint64_t> revision;
  std::string id;
  bool read_only = false;
  std::string title;
  std::string text;
  std::string created_at;
  std::string updated_at;
  std::string context_id;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;

  static constexpr auto describe() {
    using S = StoredSession;
    return record("StoredSession",
                  field(&S::cloud_action_ids, "cloudActionIds").optional(),
                  field(&S::owner_user_id, "ownerUserId"),
                  field(&S::durations_ms, "captureSessionDurationsMs").optional(),
                  field(&S::recording_ids, "captureSessionRecordingIds").optional(),
                  field(&S::response_timestamps, "captureSessionResponseTimestamps").optional(),
                  field(&S::questions, "captureSessionQuestions").optional(),
                  field(&S::quizzes, "captureSessionQuizzes").optional(),
                  field(&S::kinds, "captureSessionKinds").optional(),
                  field(&S::sources, "captureSessionSources").optional(),
                  field(&S::starts, "captureSessionStarts").optional(),
                  field(&S::timestamps, "captureSessionTimestamps").optional(),
                  field(&S::revisions, "captureSessionRevisions").optional().skip_if_empty(),
                  field(&S::revision, "revision").skip_if_none(),
                  field(&S::id, "id"),
                  field(&S::read_only, "readOnly").optional(),
                  field(&S::title, "title"),
                  field(&S::text, "text"),
                  field(&S::created_at, "createdAt").optional(),
                  field(&S::updated_at, "updatedAt"),
                  field(&S::context_id, "contextId").optional().alias("presetId"));
  }
};

struct SessionsState {
  std::optional<std::string> active_session_id;
  bool order_initialized = false;
  std::uint32_t analysis_backfill_version = 0;
  std::vector<StoredSession> sessions;
  std::vector<std::string> seeded_session_ids;
  friend bool operator==(const SessionsState&, const SessionsState&) = default;
  static constexpr auto describe() {
    using S = SessionsState;
    return record("SessionsState", field(&S::active_session_id, "activeSessionId"),
                  field(&S::order_initialized, "orderInitialized").optional(),
                  field(&S::analysis_backfill_version, "analysisBackfillVersion").optional(),
                  field(&S::sessions, "sessions"),
                  field(&S::seeded_session_ids, "seededSessionIds").optional());
  }
};

struct SelectSession {
  std::string session_id;
  friend bool operator==(const SelectSession&, const SelectSession&) = default;
  static constexpr auto describe() {
    return record("SelectSession", field(&SelectSession::session_id, "sessionId"));
  }
};
struct CreateSession {
  StoredSession session;
  friend bool operator==(const CreateSession&, const CreateSession&) = default;
  static constexpr auto describe() {
    return record("CreateSession", field(&CreateSession::session, "session"));
  }
};
struct RenameSession {
  std::string session_id;
  std::string title;
  std::string updated_at;
  friend bool operator==(const RenameSession&, const RenameSession&) = default;
  static constexpr auto describe() {
    using R = RenameSession;
    return record("RenameSession", field(&R::session_id, "sessionId"), field(&R::title, "title"),
                  field(&R::updated_at, "updatedAt"));
  }
};
struct DeleteSessions {
  std::vector<std::string> session_ids;
  friend bool operator==(const DeleteSessions&, const DeleteSessions&) = default;
  static constexpr auto describe() {
    return record("DeleteSessions", field(&DeleteSessions::session_ids, "sessionIds"));
  }
};

struct SessionsMutation : std::variant<SelectSession, CreateSession, RenameSession, DeleteSessions> {
  using variant::variant;
  static constexpr auto describe() {
    return tagged<SessionsMutation>("SessionsMutation", "type", alt<SelectSession>("selectSession"),
                                    alt<CreateSession>("createSession"),
                                    alt<RenameSession>("renameSession"),
                                    alt<DeleteSessions>("deleteSessions"));
  }
};

enum class ContextMode { interview, coding_interview, quiz_test, call };

}  // namespace

template <>
struct Describe<ContextMode> {
  static constexpr auto describe() {
    return enumeration("ContextMode",
                       named(ContextMode::interview, "interview").alias("hiringInterview"),
                       named(ContextMode::coding_interview, "codingInterview"),
                       named(ContextMode::quiz_test, "quizTest"),
                       named(ContextMode::call, "call").alias("sales").alias("marketing"));
  }
};

namespace {

struct PreparedJob {
  std::string source_hash;
  std::uint8_t version = 0;
  std::string brief;
  friend bool operator==(const PreparedJob&, const PreparedJob&) = default;
  static constexpr auto describe() {
    return record("PreparedJob", field(&PreparedJob::source_hash, "sourceHash"),
                  field(&PreparedJob::version, "version"), field(&PreparedJob::brief, "brief"));
  }
};

struct JobContext {
  std::string link;
  std::string description;
  std::optional<PreparedJob> prepared;
  friend bool operator==(const JobContext&, const JobContext&) = default;
  static constexpr auto describe() {
    return record("JobContext", field(&JobContext::link, "link").optional(),
                  field(&JobContext::description, "description").optional(),
                  field(&JobContext::prepared, "prepared").optional());
  }
};

struct ApplicationSettings {
  bool automatically_download_updates = true;
  std::string language = "auto";
  bool stealth_introduction_seen = false;  // a new document; older ones lacking it have seen it
  std::optional<bool> stealth_mode = false;
  std::string theme = "system";
  std::optional<bool> show_in_dock;
  static constexpr auto describe() {
    using A = ApplicationSettings;
    return record("ApplicationSettings",
                  field(&A::automatically_download_updates, "automaticallyDownloadUpdates").optional(),
                  field(&A::language, "language").optional(),
                  field(&A::stealth_introduction_seen, "stealthIntroductionSeen").optional(true),
                  field(&A::stealth_mode, "stealthMode"),
                  field(&A::theme, "theme").optional(),
                  field(&A::show_in_dock, "showInDock").skip_writing());
  }
};

struct WindowLayout {
  double width = 1168;
  std::uint8_t layout_version = 3;
  std::optional<double> position_x;
  static constexpr auto describe() {
    using W = WindowLayout;
    return record("WindowLayout", field(&W::width, "workspaceWidth").optional(),
                  field(&W::layout_version, "workspaceLayoutVersion").optional(1),
                  field(&W::position_x, "workspacePositionX"));
  }
};

struct Settings {
  ApplicationSettings application;
  WindowLayout layout;
  std::map<std::string, std::optional<std::string>> shortcuts;
  static constexpr auto describe() {
    return record("Settings", field(&Settings::application, "application"),
                  field(&Settings::layout, "rezadovi"), field(&Settings::shortcuts, "shortcuts"));
  }
};

// Unix milliseconds kept as decimal text.
struct MillisText {
  static Result<std::int64_t> read(const Value& value) {
    if (!value.is_string()) return Err(invalid_type(value, "decimal milliseconds"));
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
      return Err(invalid_value(value, "decimal milliseconds"));
    }
    return std::stoll(text);
  }
  static Value write(std::int64_t ms) { return std::to_string(ms); }
};

struct Preset {
  std::string name;
  std::int64_t created_at = 0;
  std::vector<std::string> tags;
  Value extra;
  static constexpr auto describe() {
    return record("Preset", field(&Preset::name, "name"),
                  field(&Preset::created_at, "createdAt").with<MillisText>(),
                  field(&Preset::tags, "tags").optional().nullable(),
                  field(&Preset::extra, "extra").optional());
  }
};

struct Move {
  std::int32_t x = 0;
  static constexpr auto describe() { return record("Move", field(&Move::x, "x")); }
};

using Command = std::variant<std::monostate, Move>;

}  // namespace

template <>
struct Describe<Command> {
  static constexpr auto describe() {
    return externally_tagged<Command>("Command", alt<std::monostate>("stop"), alt<Move>("move"));
  }
};

namespace {

constexpr std::string_view kId = "0b9f1c52-3d4e-4f6a-8b7c-9d0e1f2a3b4c";
constexpr std::string_view kMinimalSession =
    R"({"id":"s1","title":"T","text":"body","updatedAt":"2024-05-01T10:00:00.000Z"})";

template <class T>
std::string error_of(std::string_view text) {
  auto result = from_text<T>(text);
  return result.ok() ? "(accepted)" : result.error();
}

template <class T>
std::string error_of_value(std::string_view text) {
  auto value = parse(text);
  if (!value.ok()) return "(unparsable) " + value.error();
  auto result = from_value<T>(*value);
  return result.ok() ? "(accepted)" : result.error();
}

StoredSession full_session() {
  StoredSession s;
  s.cloud_action_ids = {"a1"};
  s.owner_user_id = std::string(kId);
  s.durations_ms = {1200, std::nullopt};
  s.recording_ids = {RecordingIds(TestId{std::string(kId)}),
                     RecordingIds(std::vector<TestId>{TestId{std::string(kId)}, TestId{std::string(kId)}}),
                     std::nullopt};
  s.response_timestamps = {std::nullopt, "2024-05-01T10:00:00.000Z"};
  s.questions = {std::vector<std::string>{"Q?"}, std::nullopt};
  s.quizzes = {std::vector<QuizAnswer>{{{{"a", "Alpha"}, {"b", "Beta"}}, {"b"}}}, std::nullopt};
  s.kinds = {"listen", "screen"};
  s.sources = {StoredAnalysisSource{"m", "groq"}, std::nullopt};
  s.starts = {0, 10};
  s.timestamps = {"t0", "t1"};
  s.revisions = {{1, -5, 2, 7, "main"}};
  s.revision = 0;
  s.id = "s1";
  s.read_only = true;
  s.title = "Title \"quoted\"";
  s.text = "line\nnext \xE2\x80\xA8 caf\xC3\xA9";
  s.created_at = "c";
  s.updated_at = "u";
  s.context_id = "p";
  return s;
}

TEST(JsonRecord, MissingKeysTakeDefaultsAndAreWrittenBack) {
  auto session = from_text<StoredSession>(kMinimalSession);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(to_compact(*session),
            R"({"cloudActionIds":[],"ownerUserId":null,"captureSessionDurationsMs":[],)"
            R"("captureSessionRecordingIds":[],"captureSessionResponseTimestamps":[],)"
            R"("captureSessionQuestions":[],"captureSessionQuizzes":[],"captureSessionKinds":[],)"
            R"("captureSessionSources":[],"captureSessionStarts":[],"captureSessionTimestamps":[],)"
            R"("id":"s1","readOnly":false,"title":"T","text":"body","createdAt":"",)"
            R"("updatedAt":"2024-05-01T10:00:00.000Z","contextId":""})");

  auto state = from_text<SessionsState>(R"({"sessions":[]})");
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(to_compact(*state),
            R"({"activeSessionId":null,"orderInitialized":false,"analysisBackfillVersion":0,)"
            R"("sessions":[],"seededSessionIds":[]})");
}

TEST(JsonRecord, RequiredOptionalAndNullableKeys) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: accepted
  };
  const std::string base = R"("id":"s1","title":"T","text":"x","updatedAt":"u")";
  const Case cases[] = {
      {"missing updatedAt", R"({"id":"s1","title":"T","text":"x"})",
       "missing field `updatedAt` at line 1 column 1"},
      {"first missing in field order", R"({"id":"s1","text":"x"})",
       "missing field `title` at line 1 column 1"},
      {"null for a text", R"({"id":"s1","title":null,"text":"x","updatedAt":"u"})",
       "title: invalid type: null, expected a string at line 1 column 20"},
      {"null for a list", "{" + base + R"(,"cloudActionIds":null})",
       "cloudActionIds: invalid type: null, expected a sequence at line 1 column 68"},
      {"null entry of a plain list", "{" + base + R"(,"captureSessionKinds":["a",null]})",
       "captureSessionKinds[1]: invalid type: null, expected a string at line 1 column 78"},
      {"null entry of an optional list", "{" + base + R"(,"captureSessionSources":[null,{"model":"m","provider":"p"}]})", ""},
      {"null for an optional text", "{" + base + R"(,"ownerUserId":null})", ""},
      {"null for revision", "{" + base + R"(,"revision":null})", ""},
      {"source without model", "{" + base + R"(,"captureSessionSources":[{"provider":"p"}]})",
       "captureSessionSources[0]: missing field `model` at line 1 column 76"},
      {"empty revision object", "{" + base + R"(,"captureSessionRevisions":[{}]})", ""},
      {"not an object", R"("s1")", "invalid type: string, expected struct StoredSession at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto result = from_text<StoredSession>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }

  auto nulls = from_text<StoredSession>("{" + base + R"(,"revision":null,"ownerUserId":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->revision.has_value());
  const std::string written = to_compact(*nulls);
  EXPECT_EQ(written.find("\"revision\""), std::string::npos);
  EXPECT_NE(written.find("\"ownerUserId\":null"), std::string::npos);

  auto revision_zero = from_text<StoredSession>("{" + base + R"(,"revision":0,"captureSessionRevisions":[{}]})");
  ASSERT_TRUE(revision_zero.ok());
  EXPECT_NE(to_compact(*revision_zero).find(R"("captureSessionRevisions":[{"added":0,"addedMs":0,"modified":0,"modifiedMs":0,"writer":""}],"revision":0,)"),
            std::string::npos);
}

TEST(JsonRecord, ExplicitDefaultsDifferFromFreshValues) {
  auto settings = from_text<Settings>(R"({"application":{},"rezadovi":{},"shortcuts":{}})");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_TRUE(settings->application.stealth_introduction_seen);  // missing: true
  EXPECT_FALSE(settings->application.stealth_mode.has_value());  // missing: absent
  EXPECT_EQ(settings->application.language, "auto");
  EXPECT_EQ(settings->layout.layout_version, 1);                  // missing: an old layout
  EXPECT_EQ(settings->layout.width, 1168);

  EXPECT_EQ(error_of<Settings>(R"({"rezadovi":{},"shortcuts":{}})"),
            "missing field `application` at line 1 column 1");
  EXPECT_EQ(error_of<Settings>(R"({"application":{"showInDock":"no"},"rezadovi":{},"shortcuts":{}})"),
            "application.showInDock: invalid type: string, expected a boolean at line 1 column 30");
}

TEST(JsonRecord, AliasesReadAsTheSameKey) {
  const std::string base = R"("id":"s1","title":"T","text":"x","updatedAt":"u")";
  auto aliased = from_text<StoredSession>("{" + base + R"(,"presetId":"p7"})");
  ASSERT_TRUE(aliased.ok()) << aliased.error();
  EXPECT_EQ(aliased->context_id, "p7");
  EXPECT_NE(to_compact(*aliased).find(R"("contextId":"p7")"), std::string::npos);
  EXPECT_EQ(to_compact(*aliased).find("presetId"), std::string::npos);

  EXPECT_EQ(error_of<StoredSession>("{" + base + R"(,"contextId":"a","presetId":"b"})"),
            "duplicate field `contextId` at line 1 column 67");
  EXPECT_EQ(error_of<StoredSession>("{" + base + R"(,"presetId":"a",)" + "\n" + R"("contextId":"b"})"),
            "duplicate field `contextId` at line 2 column 1");
  EXPECT_EQ(error_of_value<StoredSession>("{" + base + R"(,"contextId":"a","presetId":"b"})"),
            "duplicate field `contextId`");
  // A key written twice is named as a field too, at its second occurrence.
  EXPECT_EQ(error_of<StoredSession>(R"({"id":"a","title":"T","id":"b","text":"x","updatedAt":"u"})"),
            "duplicate field `id` at line 1 column 23");
  // The same inside a list of records.
  EXPECT_EQ(error_of<SessionsState>(R"({"sessions":[)" + std::string(kMinimalSession) + R"(,{"id":"a","id":"b"}]})"),
            "sessions[1]: duplicate field `id` at line 1 column 101");
}

TEST(JsonRecord, RepeatedFieldsAreNamedWhereverTheRecordSits) {
  // The object with the repeated key is followed by more members of its parent, or sits in a list
  // that is: the document is complete only after it, and the field is still named.
  const std::string session(kMinimalSession);
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a section followed by others", R"({"application":{"theme":"a","theme":"b"},"rezadovi":{},"shortcuts":{}})",
       "application: duplicate field `theme` at line 1 column 29"},
      {"on a later line", "{\n  \"rezadovi\": {},\n  \"application\": {\n    \"theme\": \"a\",\n    \"theme\": \"b\"\n  },\n"
                          "  \"shortcuts\": {}\n}",
       "application: duplicate field `theme` at line 5 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<Settings>(c.text), c.error) << c.name;
  EXPECT_EQ(error_of<SessionsState>(R"({"sessions":[{"id":"a","id":"b"},)" + session + R"(],"other":{"x":[1]}})"),
            "sessions[0]: duplicate field `id` at line 1 column 24");
}

TEST(JsonRecord, RepeatedKeysOutsideFieldsAreStillRefused) {
  const std::string base = R"("id":"s1","title":"T","text":"x","updatedAt":"u")";
  EXPECT_EQ(error_of<StoredSession>("{" + base + R"(,"other":{"k":1,"k":2}})"),
            "duplicate key at line 1 column 66");
  EXPECT_EQ(error_of<StoredSession>("{" + base + R"(,"other":1,"other":2})"),
            "duplicate key at line 1 column 61");
  EXPECT_EQ(error_of<Preset>(R"({"name":"n","createdAt":"1","extra":{"a":[{"b":1,"b":1}]}})"),
            "duplicate key at line 1 column 50");
}

template <class T>
std::string read_number(std::string_view text) {
  struct Holder {
    T v{};
    static constexpr auto describe() { return record("Holder", field(&Holder::v, "v")); }
  };
  auto result = from_value<Holder>(*parse(std::string("{\"v\":") + std::string(text) + "}"));
  if (!result.ok()) return result.error();
  return write_compact(to_value(result->v));
}

TEST(JsonRecord, NumbersHaveExactWidths) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view outcome;
  };
  const Case cases[] = {
      {read_number<std::uint8_t>, "255", "255"},
      {read_number<std::uint8_t>, "256", "v: invalid value: integer `256`, expected u8"},
      {read_number<std::uint8_t>, "-1", "v: invalid value: integer `-1`, expected u8"},
      {read_number<std::uint8_t>, "3.0", "v: invalid type: floating point `3.0`, expected u8"},
      {read_number<std::uint16_t>, "65535", "65535"},
      {read_number<std::uint16_t>, "65536", "v: invalid value: integer `65536`, expected u16"},
      {read_number<std::uint32_t>, "4294967295", "4294967295"},
      {read_number<std::uint32_t>, "4294967296", "v: invalid value: integer `4294967296`, expected u32"},
      {read_number<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {read_number<std::uint64_t>, "18446744073709551616",
       "v: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {read_number<std::uint64_t>, "-1", "v: invalid value: integer `-1`, expected u64"},
      {read_number<std::uint64_t>, "1e3", "v: invalid type: floating point `1000.0`, expected u64"},
      {read_number<std::uint64_t>, "1.5", "v: invalid type: floating point `1.5`, expected u64"},
      {read_number<std::uint64_t>, "\"7\"", "v: invalid type: string, expected u64"},
      {read_number<std::int32_t>, "-2147483648", "-2147483648"},
      {read_number<std::int32_t>, "2147483648", "v: invalid value: integer `2147483648`, expected i32"},
      {read_number<std::int32_t>, "-2147483649", "v: invalid value: integer `-2147483649`, expected i32"},
      {read_number<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {read_number<std::int64_t>, "9223372036854775807", "9223372036854775807"},
      {read_number<std::int64_t>, "9223372036854775808",
       "v: invalid value: integer `9223372036854775808`, expected i64"},
      {read_number<double>, "5", "5.0"},
      {read_number<double>, "-0.0", "-0.0"},
      {read_number<double>, "18446744073709551615", "1.8446744073709552e19"},
      {read_number<double>, "true", "v: invalid type: boolean `true`, expected f64"},
      {read_number<bool>, "1", "v: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(JsonRecord, RecordsReadFromArrays) {
  auto job = from_text<JobContext>(R"(["https://x.test/job","desc",["h",2,"brief"]])");
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(*job, (JobContext{"https://x.test/job", "desc", PreparedJob{"h", 2, "brief"}}));
  // Defaulted fields may be left out at the end.
  auto short_job = from_text<JobContext>(R"(["https://x.test/job"])");
  ASSERT_TRUE(short_job.ok()) << short_job.error();
  EXPECT_EQ(*short_job, (JobContext{"https://x.test/job", "", std::nullopt}));

  EXPECT_EQ(error_of<JobContext>(R"(["a","b",null,"d"])"),
            "invalid length 4, expected struct JobContext with 3 elements at line 1 column 1");
  EXPECT_EQ(error_of<JobContext>(R"({"prepared":["h",2]})"),
            "prepared: invalid length 2, expected struct PreparedJob with 3 elements at line 1 column 13");
  EXPECT_EQ(error_of<JobContext>(R"({"prepared":["h",256,"b"]})"),
            "prepared[1]: invalid value: integer `256`, expected u8 at line 1 column 18");
  EXPECT_EQ(error_of<JobContext>("7"), "invalid type: integer `7`, expected struct JobContext at line 1 column 1");
  // A std::optional member must be present in the array form, if only as null.
  EXPECT_EQ(error_of<SessionsState>("[]"),
            "invalid length 0, expected struct SessionsState with 5 elements at line 1 column 1");
  auto state = from_text<SessionsState>("[null]");
  EXPECT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "invalid length 1, expected struct SessionsState with 5 elements at line 1 column 1");
  auto full = from_text<SessionsState>(R"(["s",true,1,[],["x"]])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->active_session_id, "s");
  EXPECT_EQ(full->seeded_session_ids, std::vector<std::string>{"x"});
}

TEST(JsonRecord, UnknownKeysSkippedOrRefused) {
  const std::string base = R"("id":"s1","title":"T","text":"x","updatedAt":"u")";
  auto skipped = from_text<StoredSession>(
      "{" + base + R"(,"x":{"deep":[1,{"y":null}]},"captureSessionRevisions":[{"future":1}]})");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(to_compact(*skipped).find("future"), std::string::npos);
  EXPECT_EQ(to_compact(*skipped).find("deep"), std::string::npos);

  const std::string quiz = "{" + base +
                           R"(,"captureSessionQuizzes":[[{"options":[],"selectedOptionIds":[],)" +
                           "\n" + R"(  "extra":1}]]})";
  EXPECT_EQ(error_of<StoredSession>(quiz),
            "captureSessionQuizzes[0][0]: unknown field `extra`, expected `options` or "
            "`selectedOptionIds` at line 2 column 3");
  EXPECT_EQ(error_of<StoredSession>("{" + base + R"(,"captureSessionQuizzes":[[{"options":[{"id":"a","text":"b","c":0}],"selectedOptionIds":[]}]]})"),
            "captureSessionQuizzes[0][0].options[0]: unknown field `c`, expected `id` or `text` at line 1 column 110");
}

TEST(JsonRecord, TaggedMessages) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"unknown kind", R"({"type":"SelectSession","sessionId":"a"})",
       "type: unknown variant, expected one of `selectSession`, `createSession`, `renameSession`, "
       "`deleteSessions` at line 1 column 9"},
      {"no type", R"({"sessionId":"a"})", "missing field `type` at line 1 column 1"},
      {"type twice", R"({"type":"selectSession","sessionId":"a","type":"selectSession"})",
       "duplicate field `type` at line 1 column 41"},
      {"type not a text", R"({"sessionId":"a","type":5})",
       "type: invalid type: integer `5`, expected variant identifier at line 1 column 25"},
      {"not an object", R"("selectSession")",
       "invalid type: string, expected internally tagged enum SessionsMutation at line 1 column 1"},
      {"missing member", R"({"type":"renameSession","sessionId":"a","title":"t"})",
       "missing field `updatedAt` at line 1 column 1"},
      {"null member", R"({"type":"selectSession","sessionId":null})",
       "sessionId: invalid type: null, expected a string at line 1 column 37"},
      {"wrong element", R"({"type":"deleteSessions","sessionIds":["a",1]})",
       "sessionIds[1]: invalid type: integer `1`, expected a string at line 1 column 44"},
      {"member twice", R"({"type":"selectSession","sessionId":"a","sessionId":"b"})",
       "duplicate field `sessionId` at line 1 column 41"},
      {"bad session", R"({"type":"createSession","session":{"id":"x","title":"t","text":""}})",
       "session: missing field `updatedAt` at line 1 column 35"},
      {"short array", R"(["renameSession","a"])",
       "invalid length 1, expected struct variant SessionsMutation::RenameSession with 3 elements "
       "at line 1 column 1"},
      {"long array", R"(["selectSession","a","b"])",
       "invalid length 2, expected struct variant SessionsMutation::SelectSession with 1 element "
       "at line 1 column 1"},
      {"empty array", "[]", "missing field `type` at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<SessionsMutation>(c.text), c.error) << c.name;
}

TEST(JsonRecord, TaggedRoundTrip) {
  auto select = from_text<SessionsMutation>(R"({"sessionId":"a","extra":7,"type":"selectSession"})");
  ASSERT_TRUE(select.ok()) << select.error();
  EXPECT_EQ(to_compact(*select), R"({"type":"selectSession","sessionId":"a"})");

  auto rename = from_text<SessionsMutation>(R"({"updatedAt":"u","title":"t","type":"renameSession","sessionId":"a"})");
  ASSERT_TRUE(rename.ok()) << rename.error();
  EXPECT_EQ(to_compact(*rename), R"({"type":"renameSession","sessionId":"a","title":"t","updatedAt":"u"})");

  auto from_array = from_text<SessionsMutation>(R"(["deleteSessions",[]])");
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, SessionsMutation(DeleteSessions{}));

  auto create = from_text<std::vector<SessionsMutation>>(
      std::string(R"([{"type":"createSession","session":)") + std::string(kMinimalSession) + "}]");
  ASSERT_TRUE(create.ok()) << create.error();
  ASSERT_EQ(create->size(), 1u);
  const auto& created = std::get<CreateSession>(create->front()).session;
  EXPECT_EQ(created.updated_at, "2024-05-01T10:00:00.000Z");
  auto again = from_text<std::vector<SessionsMutation>>(to_compact(*create));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *create);
}

TEST(JsonRecord, UntaggedTriesAlternativesInOrder) {
  const std::string id(kId);
  const std::string base = R"("id":"s1","title":"T","text":"x","updatedAt":"u")";
  auto session = from_text<StoredSession>("{" + base + R"(,"captureSessionRecordingIds":[")" + id +
                                          R"(",null,[")" + id + R"("]]})");
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(session->recording_ids.size(), 3u);
  EXPECT_EQ(session->recording_ids[0], RecordingIds(TestId{id}));
  EXPECT_FALSE(session->recording_ids[1].has_value());
  EXPECT_EQ(session->recording_ids[2], RecordingIds(std::vector<TestId>{TestId{id}}));
  EXPECT_NE(to_compact(*session).find(R"("captureSessionRecordingIds":[")" + id + R"(",null,[")" + id + R"("]])"),
            std::string::npos);

  const std::string refused[] = {"5", R"("not-a-uuid")", R"([")" + id + R"(",7])", "{}"};
  for (const auto& entry : refused) {
    EXPECT_EQ(error_of<StoredSession>("{" + base + R"(,"captureSessionRecordingIds":[)" + entry + "]}"),
              "captureSessionRecordingIds[0]: data did not match any variant of untagged enum "
              "RecordingIds at line 1 column 81")
        << entry;
  }
  // The hand-written conversion's own message, where nothing else is tried.
  EXPECT_EQ(error_of<TestId>("\"short\""), "invalid value: string, expected a UUID at line 1 column 1");
}

TEST(JsonRecord, UnitEnumerations) {
  struct Case {
    std::string_view text;
    std::string_view outcome;  // the value written back, or the error
  };
  const Case cases[] = {
      {R"("codingInterview")", R"("codingInterview")"},
      {R"("hiringInterview")", R"("interview")"},
      {R"("marketing")", R"("call")"},
      {R"({"quizTest":null})", R"("quizTest")"},
      {R"("Interview")",
       "unknown variant, expected one of `interview`, `codingInterview`, `quizTest`, `call` at line 1 column 1"},
      {R"({"interview":1})", "interview: invalid type: integer `1`, expected unit at line 1 column 14"},
      {R"({"bogus":null})",
       "unknown variant, expected one of `interview`, `codingInterview`, `quizTest`, `call` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected enum ContextMode at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto mode = from_text<ContextMode>(c.text);
    EXPECT_EQ(mode.ok() ? to_compact(*mode) : mode.error(), c.outcome) << c.text;
  }
  EXPECT_EQ(to_compact(static_cast<ContextMode>(99)), "null");
}

TEST(JsonRecord, ExternallyTaggedVariants) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  const Case cases[] = {
      {R"("stop")", R"("stop")"},
      {R"({"stop":null})", R"("stop")"},
      {R"({"move":{"x":-3}})", R"({"move":{"x":-3}})"},
      {R"({"move":[4]})", R"({"move":{"x":4}})"},
      {R"("move")", "invalid type: string, expected struct variant Command::Move at line 1 column 1"},
      {R"({"move":{}})", "move: missing field `x` at line 1 column 9"},
      {R"({"stop":{}})", "stop: invalid type: map, expected unit at line 1 column 9"},
      {R"({"jump":{}})", "unknown variant, expected `stop` or `move` at line 1 column 2"},
      {R"({"stop":null,"move":{}})", "invalid type: map, expected enum Command at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto command = from_text<Command>(c.text);
    EXPECT_EQ(command.ok() ? to_compact(*command) : command.error(), c.outcome) << c.text;
  }
}

struct Reset {
  static constexpr auto describe() { return record<Reset>("Reset"); }
};
struct Edit : std::variant<Reset, Move> {
  using variant::variant;
  static constexpr auto describe() {
    return tagged<Edit>("Edit", "kind", alt<Reset>("reset"), alt<Move>("move"));
  }
};

TEST(JsonRecord, RecordsWithoutFields) {
  auto reset = from_text<Edit>(R"({"kind":"reset","x":1})");
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_TRUE(std::holds_alternative<Reset>(*reset));
  EXPECT_EQ(to_compact(*reset), R"({"kind":"reset"})");
  EXPECT_EQ(error_of<Edit>(R"(["reset",1])"),
            "invalid length 1, expected struct variant Edit::Reset with 0 elements at line 1 column 1");
  EXPECT_EQ(to_compact(Edit(Move{2})), R"({"kind":"move","x":2})");
}

TEST(JsonRecord, HandWrittenFieldConversion) {
  auto preset = from_text<Preset>(R"({"name":"n","createdAt":"1714557600000","tags":null,"extra":{"z":1,"a":[true]}})");
  ASSERT_TRUE(preset.ok()) << preset.error();
  EXPECT_EQ(preset->created_at, 1714557600000);
  EXPECT_TRUE(preset->tags.empty());
  EXPECT_EQ(to_compact(*preset), R"({"name":"n","createdAt":"1714557600000","tags":[],"extra":{"z":1,"a":[true]}})");
  EXPECT_EQ(error_of<Preset>(R"({"name":"n","createdAt":"12a"})"),
            "createdAt: invalid value: string, expected decimal milliseconds at line 1 column 25");
  EXPECT_EQ(error_of<Preset>(R"({"name":"n","createdAt":12})"),
            "createdAt: invalid type: integer `12`, expected decimal milliseconds at line 1 column 25");
}

TEST(JsonRecord, OmissionRulesAndFieldOrder) {
  Settings settings;
  settings.application.show_in_dock = false;  // read-only legacy key
  settings.application.stealth_mode = std::nullopt;
  settings.shortcuts = {{"toggleWindow", std::nullopt}, {"pin", "Alt+P"}};
  EXPECT_EQ(to_pretty(settings),
            "{\n"
            "  \"application\": {\n"
            "    \"automaticallyDownloadUpdates\": true,\n"
            "    \"language\": \"auto\",\n"
            "    \"stealthIntroductionSeen\": false,\n"
            "    \"stealthMode\": null,\n"
            "    \"theme\": \"system\"\n"
            "  },\n"
            "  \"rezadovi\": {\n"
            "    \"workspaceWidth\": 1168.0,\n"
            "    \"workspaceLayoutVersion\": 3,\n"
            "    \"workspacePositionX\": null\n"
            "  },\n"
            "  \"shortcuts\": {\n"
            "    \"pin\": \"Alt+P\",\n"
            "    \"toggleWindow\": null\n"
            "  }\n"
            "}");
  auto ordered = from_text<OrderedMap<int>>(R"({"b":1,"a":2,"c":3})");
  ASSERT_TRUE(ordered.ok()) << ordered.error();
  EXPECT_EQ(to_compact(*ordered), R"({"b":1,"a":2,"c":3})");
  EXPECT_EQ(error_of<Settings>(R"({"application":{},"rezadovi":{},"shortcuts":{"a":5}})"),
            "shortcuts.a: invalid type: integer `5`, expected a string at line 1 column 50");
}

TEST(JsonRecord, RoundTripsThroughTextAndValues) {
  SessionsState state;
  state.active_session_id = "s1";
  state.order_initialized = true;
  state.analysis_backfill_version = 1;
  state.sessions = {full_session(), *from_text<StoredSession>(kMinimalSession)};
  state.seeded_session_ids = {"seed"};

  for (const std::string& text : {to_compact(state), to_pretty(state)}) {
    auto back = from_text<SessionsState>(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, state);
  }
  auto from_tree = from_value<SessionsState>(to_value(state));
  ASSERT_TRUE(from_tree.ok()) << from_tree.error();
  EXPECT_EQ(*from_tree, state);
  EXPECT_EQ(write_compact(to_value(state)), to_compact(state));
}

TEST(JsonRecord, ErrorsPointIntoTheText) {
  const std::string text =
      "{\n"
      "  \"sessions\": [\n" +
      std::string("    ") + std::string(kMinimalSession) + ",\n" +
      "    {\n"
      "      \"id\": \"s2\", \"title\": \"T\", \"text\": \"\", \"updatedAt\": \"u\",\n"
      "      \"captureSessionStarts\": [0, 4,\n"
      "        -1]\n"
      "    }\n"
      "  ]\n"
      "}";
  const std::string message = "sessions[1].captureSessionStarts[2]: invalid value: integer `-1`, expected u64";
  EXPECT_EQ(error_of<SessionsState>(text), message + " at line 7 column 9");
  EXPECT_EQ(error_of_value<SessionsState>(text), message);

  const std::string missing = "{\n  \"sessions\": [\n    {\"id\": \"s\"}\n  ]\n}";
  EXPECT_EQ(error_of<SessionsState>(missing), "sessions[0]: missing field `title` at line 3 column 5");
}

TEST(JsonRecord, ErrorsNeverQuoteStringValues) {
  const std::string base = R"("id":"s1","title":"T","text":"x","updatedAt":"u")";
  const std::string cases[] = {
      "{" + base + R"(,"revision":"SECRET"})",
      "{" + base + R"(,"readOnly":"SECRET"})",
      "{" + base + R"(,"captureSessionRecordingIds":["SECRET"]})",
      "{" + base + R"(,"captureSessionSources":["SECRET"]})",
  };
  for (const auto& text : cases) {
    const std::string error = error_of<StoredSession>(text);
    EXPECT_NE(error, "(accepted)") << text;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  }
  EXPECT_EQ(error_of<ContextMode>(R"("SECRET")").find("SECRET"), std::string::npos);
  EXPECT_EQ(error_of<SessionsMutation>(R"({"type":"SECRET"})").find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kestro::json
