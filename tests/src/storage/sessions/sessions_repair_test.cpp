// The one-time repairs: answer sources from the performance log, and split Listen captures.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/names/names.h"
#include "src/storage/sessions/sessions.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"

namespace kestro::storage {
namespace {

using testing::session;
using testing::TempFolder;
using testing::write_text;

constexpr std::int64_t kNoon = 1709294400000;  // 2024-03-01T12:00:00Z

// Builds one successful ai_request line without a line end. The values go into the JSON unescaped,
// so they must not contain quotes or backslashes.
std::string request(std::string_view operation, std::string_view model = "m", std::string_view provider = "p") {
  return R"({"eventType":"ai_request","outcome":"success","operationId":")" + std::string(operation) +
         R"(","requestedModel":")" + std::string(model) + R"(","provider":")" + std::string(provider) + R"("})";
}

// Builds one analysis line. As the test below shows, the mode decides the resulting kind,
// "selection" giving "select" and "screenInstant" giving "screen", while a voice_analysis event
// gives "listen" even with another mode.
std::string analysis(std::string_view operation, std::int64_t ms, std::string_view mode = "selection",
                     std::string_view event = "capture_analysis") {
  return R"({"eventType":")" + std::string(event) + R"(","status":"ok","operationId":")" + std::string(operation) +
         R"(","timestampUnixMs":)" + std::to_string(ms) + R"(,"captureMode":")" + std::string(mode) + R"("})";
}

std::vector<LoggedAnalysisSource> logged_from(const std::string& log) {
  TempFolder folder;
  write_text(folder.path() / "ai-performance.jsonl", log);
  // Only the folder is set; this call is made without a store or a host.
  return performance_analysis_sources({folder.path(), nullptr, nullptr});
}

TEST(PerformanceLog, AnsweredAnalysesWithTheirRequestsSourceOldestFirst) {
  // op1 has two requests and the later one, m1, must win. op3 has only a failed request and op4
  // none, so their analyses have no source and drop out. A CRLF line end and a line that is not
  // JSON must not disturb the rest. Of the last four lines only -5 counts: 1.5 is not an integer,
  // one has failed, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  const std::string log =
      request("op1", "old", "p") + "\n" + request("op1", "m1", "p1") + "\r\n" + "not json\n" +
      request("op2", "m2", "p2") + "\n" + R"({"eventType":"ai_request","outcome":"error","operationId":"op3","requestedModel":"m","provider":"p"})" "\n" +
      analysis("op1", kNoon + 10, "screenInstant") + "\n" + analysis("op2", kNoon, "other", "voice_analysis") + "\n" +
      analysis("op2", kNoon + 5) + "\n" + analysis("op3", kNoon) + "\n" + analysis("op4", kNoon) + "\n" +
      R"({"eventType":"capture_analysis","status":"ok","operationId":"op1","timestampUnixMs":1.5})" "\n" +
      R"({"eventType":"capture_analysis","status":"failed","operationId":"op1","timestampUnixMs":1})" "\n" +
      R"({"eventType":"capture_analysis","status":"ok","operationId":"op1","timestampUnixMs":9223372036854775808})" "\n" +
      R"({"eventType":"capture_analysis","status":"ok","operationId":"op1","timestampUnixMs":-5})";
  // Sorted by time, not by place in the log: the noon + 10 entry was logged first and comes last.
  // The entry at -5 has no captureMode and so gets the plain kind "capture".
  const std::vector<LoggedAnalysisSource> expected = {
      {"capture", "op1", {"m1", "p1"}, -5},
      {"listen", "op2", {"m2", "p2"}, kNoon},
      {"select", "op2", {"m2", "p2"}, kNoon + 5},
      {"screen", "op1", {"m1", "p1"}, kNoon + 10},
  };
  EXPECT_EQ(logged_from(log), expected);
  // The bytes 0xFF 0xFE are not valid UTF-8. They stand right before the only request for op1, and
  // no source comes out of this log.
  EXPECT_TRUE(logged_from("\xff\xfe" + request("op1") + "\n" + analysis("op1", kNoon)).empty());
}

// The log is read up to twice the size at which its writer starts it afresh; a larger one is no log.
TEST(PerformanceLog, OneLargerThanTwiceTheWritersLimitIsNoLog) {
  const std::string events = request("op1") + "\n" + analysis("op1", kNoon) + "\n";
  const std::string padding_line = R"({"eventType":"padding","text":")";
  const auto log_of = [&](std::size_t size) {
    // The 3 stands for the closing quote, the brace and the line end added after the filler, which
    // makes the whole log exactly `size` bytes long.
    const std::size_t filler = size - events.size() - padding_line.size() - 3;
    return events + padding_line + std::string(filler, 'x') + "\"}\n";
  };
  const std::size_t limit = 2 * names::kPerformanceLogLimit;
  // Checks the arithmetic of log_of, since an error of one byte there would make the two boundary
  // checks below meaningless.
  ASSERT_EQ(log_of(limit).size(), limit);
  EXPECT_EQ(logged_from(log_of(limit)).size(), 1u);
  // One byte over the limit gives nothing at all, although the valid events stand at the very
  // start of the log.
  EXPECT_TRUE(logged_from(log_of(limit + 1)).empty());
}

// Captures at the given offsets from noon, with the given kinds and sources.
StoredSession captured(std::vector<std::int64_t> offsets_s, std::vector<std::string> kinds,
                       std::vector<std::optional<StoredAnalysisSource>> sources = {}) {
  StoredSession s = session("s");
  for (std::int64_t offset : offsets_s) {
    // The starts only give the number of captures here; the matching in these tests turns on the
    // timestamps.
    s.capture_session_starts.push_back(0);
    // Adding 100 and dropping the first digit pads to two digits: 3 becomes "103" and then "03".
    const std::string seconds = std::to_string(100 + offset).substr(1);  // 0 to 59
    s.capture_session_timestamps.push_back("2024-03-01T12:00:" + seconds + "Z");
  }
  s.capture_session_kinds = std::move(kinds);
  s.capture_session_sources = std::move(sources);
  return s;
}

TEST(AnalysisBackfill, CapturesTakeTheClosestUnusedAnalysisWithinFiveSeconds) {
  using Sources = std::vector<std::optional<StoredAnalysisSource>>;
  const StoredAnalysisSource a{"ma", "pa"};
  const StoredAnalysisSource b{"mb", "pb"};
  // Offsets are in milliseconds from noon, whereas captured() takes seconds: a capture at 3 sits
  // at 3000 on this scale.
  auto entry = [](std::string kind, std::string op, StoredAnalysisSource source, std::int64_t offset_ms) {
    return LoggedAnalysisSource{std::move(kind), std::move(op), std::move(source), kNoon + offset_ms};
  };
  struct Case {
    std::string_view name;
    StoredSession session;
    std::vector<LoggedAnalysisSource> logged;
    std::vector<std::string> kinds;
    Sources sources;
  };
  // In the tie the capture is at 3000, and 0 and 6000 are both 3000 away, so the earlier one wins.
  // With two captures at noon the first takes 100 and the second must take 4900, as an analysis is
  // used once. Where captures have sources, the one at 1000 with source b claims the entry at 500
  // first, which leaves the one at 3000 for the capture at 0. Where nothing matches, the source
  // list stays empty instead of being padded.
  const Case cases[] = {
      {"4000 ms away: source and kind", captured({0}, {""}), {entry("select", "o", a, 4000)}, {"select"}, {a}},
      {"6000 ms away: nothing", captured({0}, {"capture"}), {entry("select", "o", a, 6000)}, {"capture"}, {}},
      {"the closer of two; an earlier one on a tie", captured({3}, {"capture"}),
       {entry("screen", "o1", a, 0), entry("select", "o2", b, 6000), entry("select", "o3", b, 6000)},
       {"screen"}, {a}},
      {"none near enough", captured({3}, {""}), {entry("select", "o1", a, -6000), entry("select", "o2", a, 9000)}, {""}, {}},
      {"one analysis for one capture only", captured({0, 0}, {"", ""}),
       {entry("select", "o1", a, 100), entry("screen", "o2", b, 4900)}, {"select", "screen"}, {a, b}},
      {"a listen kind stays, a capture kind is refined", captured({0, 10}, {"listen", "capture"}),
       {entry("select", "o1", a, 0), entry("select", "o2", b, 10000)}, {"listen", "select"}, {a, b}},
      {"captures with a source claim theirs first", captured({0, 1}, {"", "capture"}, Sources{std::nullopt, b}),
       {entry("screen", "o1", b, 500), entry("select", "o2", a, 3000)}, {"select", "screen"}, {a, b}},
      {"a capture between two with sources", captured({0, 5, 10}, {"", "", ""}, Sources{a, std::nullopt, b}),
       {entry("screen", "o1", a, 0), entry("select", "o2", b, 5000), entry("screen", "o3", b, 10000)},
       {"screen", "select", "screen"}, {a, b, b}},
      {"an unreadable capture time", captured({0}, {""}), {entry("select", "o", a, 0)}, {""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredSession> sessions = {c.session};
    // captured() can only write proper times, so this one is spoiled afterwards, in the copy. The
    // analysis at exactly noon would otherwise match.
    if (c.name == "an unreadable capture time") sessions[0].capture_session_timestamps[0] = "noon";
    backfill_session_analysis_metadata(sessions, c.logged);
    EXPECT_EQ(sessions[0].capture_session_kinds, c.kinds);
    EXPECT_EQ(sessions[0].capture_session_sources, c.sources);
  }
}

TEST(ListenCollapse, RunsOfListenCapturesOfOlderSessionsShrinkToTheirFirst) {
  StoredSession s = session("old", "0123456789");
  // Five captures in three groups: a listen run at 0 and 2, a screen capture at 4, and a second
  // listen run at 6 and 8.
  s.capture_session_starts = {0, 2, 4, 6, 8};
  s.capture_session_kinds = {"listen", "listen", "screen", "listen", "listen"};
  // The lists are uneven on purpose: four timestamps, one entry of questions and no sources for
  // five captures.
  s.capture_session_timestamps = {"t0", "t1", "t2", "t3"};
  s.capture_session_durations_ms = {10, 11, std::nullopt, 13, 14};
  s.capture_session_questions = {std::vector<std::string>{"q0"}};
  s.capture_session_revisions = {CaptureRevision{1, 2, 3, 4, "main"}};
  StoredSession demo = s;
  demo.id = "demo";
  // The one "listen" at index 3 has no neighbour of the same kind, so it forms no run, and
  // "listen_demo" entries are not joined.
  demo.capture_session_kinds = {"listen_demo", "listen_demo", "screen", "listen", "listen_demo"};
  // Has the same runs as "old", but its id is not in the list passed below, so it must stay whole.
  StoredSession current = s;
  current.id = "current";

  std::vector<StoredSession> sessions = {s, demo, current};
  EXPECT_TRUE(collapse_legacy_listen_capture_sessions(sessions, {"old", "demo"}));
  const StoredSession& collapsed = sessions[0];
  EXPECT_EQ(collapsed.capture_session_starts, (std::vector<std::uint64_t>{0, 4, 6}));
  EXPECT_EQ(collapsed.capture_session_kinds, (std::vector<std::string>{"listen", "screen", "listen"}));
  // Indexes 0, 2 and 3 survive, so each capture that is kept also keeps its own timestamp.
  EXPECT_EQ(collapsed.capture_session_timestamps, (std::vector<std::string>{"t0", "t2", "t3"}));
  // A run keeps the duration of its first capture: 10, not the sum of 10 and 11.
  EXPECT_EQ(collapsed.capture_session_durations_ms, (std::vector<std::optional<std::uint64_t>>{10, std::nullopt, 13}));
  // Shorter lists are brought to the new number of captures: the questions grow from one entry to
  // three and the sources from none.
  EXPECT_EQ(collapsed.capture_session_questions.size(), 3u);
  EXPECT_EQ(collapsed.capture_session_sources.size(), 3u);
  EXPECT_EQ(collapsed.text, s.text);
  // The revisions are left as they were, not cut or padded with the other lists.
  EXPECT_EQ(collapsed.capture_session_revisions, s.capture_session_revisions);
  EXPECT_EQ(sessions[1], demo);     // only "listen" counts
  EXPECT_EQ(sessions[2], current);  // not an older session
  // After the first pass no two listen captures are neighbours, so a repeated call changes nothing
  // and reports false.
  EXPECT_FALSE(collapse_legacy_listen_capture_sessions(sessions, {"old", "demo"}));
}

}  // namespace
}  // namespace kestro::storage
