// Merging a window's copy of a session into the stored one: cutting the text at UTF-16 offsets,
// matching captures, who wins a changed capture, what happens to captures only the store has,
// the rebuilt text, and the whole-copy fallback for invalid offsets.
#include "src/storage/sessions/session_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text/utf8.h"
#include "base/time/rfc3339.h"
#include "src/storage/sessions/errors.h"
#include "tests/src/storage/sessions/store_files.h"

namespace kestro::storage {
namespace {

constexpr std::int64_t kNow = 1'700'000'100'000;
constexpr std::int64_t kChanged = 1'700'000'000'000;  // when "settings" last changed its captures

// One capture of a test session: its text, its timestamp and, when given, its capture revision.
struct Capture {
  std::string text;
  std::string time;
  std::optional<CaptureRevision> revision = std::nullopt;
};

CaptureRevision by(std::string writer, std::uint64_t added, std::uint64_t modified) {
  return {added, kChanged, modified, kChanged, std::move(writer)};
}

StoredSession with_captures(std::string prefix, const std::vector<Capture>& captures,
                            std::optional<std::uint64_t> revision = std::nullopt) {
  StoredSession s = testing::session("s", prefix, "2024-03-01T12:00:00Z");
  s.revision = revision;
  for (const Capture& c : captures) {
    s.capture_session_starts.push_back(text::utf16_length(s.text));
    s.text += c.text;
    s.capture_session_timestamps.push_back(c.time);
    s.capture_session_kinds.push_back("screen");
    if (c.revision) s.capture_session_revisions.push_back(*c.revision);
  }
  return s;
}

std::string at_ms(std::int64_t ms) { return time::format_rfc3339_millis(time::Timestamp::from_unix_ms(ms)); }

std::vector<std::string> cut(const StoredSession& s) {
  std::vector<std::string> parts;
  auto texts = capture_texts(s);
  if (!texts) return {"invalid"};
  parts.emplace_back(texts->prefix);
  for (std::string_view c : texts->captures) parts.emplace_back(c);
  return parts;
}

TEST(SessionMerge, CaptureTextsCountUtf16UnitsAndRefuseBadOffsets) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> starts;
    std::vector<std::string> expected;  // prefix, then captures; {"invalid"} when refused
  };
  const Case cases[] = {
      {"no captures", {}, {"no captures"}},
      // The emoji counts two units: the capture starts at 3, not 2.
      {"P\xF0\x9F\x98\x80" "AB", {3}, {"P\xF0\x9F\x98\x80", "AB"}},
      {"P\xF0\x9F\x98\x80" "AB", {1, 1, 5}, {"P", "", "\xF0\x9F\x98\x80" "AB", ""}},
      {"P\xF0\x9F\x98\x80" "AB", {2}, {"invalid"}},  // between the two halves of the pair
      {"P\xF0\x9F\x98\x80" "AB", {6}, {"invalid"}},  // one past the end
      {"abc", {2, 1}, {"invalid"}},                  // decreasing
  };
  for (const Case& c : cases) {
    StoredSession s = testing::session("s", c.text);
    s.capture_session_starts = c.starts;
    EXPECT_EQ(cut(s), c.expected) << c.text;
  }
}

TEST(SessionMerge, CapturesMatchByTimestampInStoredOrderElseByIndex) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> incoming;
    std::vector<std::optional<std::size_t>> expected;
  };
  const Case cases[] = {
      {{"a", "a", ""}, {"a", "", "a"}, {0, std::nullopt, 1}},
      {{"a", "a", ""}, {"a", "a", ""}, {0, 1, 2}},
      {{"", "x"}, {"", "", ""}, {0, std::nullopt, std::nullopt}},
      {{"a"}, {"b", "a"}, {std::nullopt, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Capture> stored, incoming;
    for (const auto& t : c.stored) stored.push_back({"x", t});
    for (const auto& t : c.incoming) incoming.push_back({"x", t});
    EXPECT_EQ(match_captures(with_captures("", stored), with_captures("", incoming)), c.expected);
  }
}

TEST(SessionMerge, AnUnchangedCopyKeepsEveryCaptureRevisionAndRaisesTheRevision) {
  const StoredSession stored =
      with_captures("Intro\n", {{"One\n\n", "t1", by("settings", 1, 3)}, {"Two", "t2", by("main", 2, 2)}}, 3);
  StoredSession merged = merge_session_update(stored, stored, "main", kNow);
  EXPECT_EQ(merged.revision, 4u);
  merged.revision = stored.revision;
  EXPECT_EQ(merged, stored);

  // Only trailing white space added: still the same capture, so its revision stays.
  const StoredSession spaced =
      with_captures("Intro\n", {{"One\n\n", "t1"}, {"Two  \n", "t2"}}, 3);
  merged = merge_session_update(stored, spaced, "settings", kNow);
  EXPECT_EQ(merged.text, spaced.text);
  EXPECT_EQ(merged.capture_session_revisions, stored.capture_session_revisions);
}

// A stored capture changed or added by "settings" (at revision 5, or at kChanged) against a copy
// that "main" (or "settings" itself) sends: which side wins, by revision or by edit time.
TEST(SessionMerge, FreshnessByRevisionOrByEditTimePlusTwoSeconds) {
  struct Case {
    const char* name;
    std::string writer;
    std::optional<std::uint64_t> revision;
    std::string updated_at;
    bool wins;
  };
  const Case cases[] = {
      {"revision 4 before the change", "main", 4, "x", false},
      {"revision 5 saw the change", "main", 5, "x", true},
      {"1999 ms after the change", "main", std::nullopt, at_ms(kChanged + 1999), false},
      {"2000 ms after the change", "main", std::nullopt, at_ms(kChanged + 2000), true},
      {"an edit time that does not parse", "main", std::nullopt, "yesterday", false},
      {"the same window, whatever its revision", "settings", 1, "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureRevision theirs = by("settings", 2, 5);
    const StoredSession stored = with_captures("", {{"Kept", "t0", by("main", 1, 1)}, {"Old", "t1", theirs}}, 5);

    // A changed capture: the copy's text wins only when it saw the stored change.
    StoredSession changed = with_captures("", {{"Kept", "t0"}, {"New", "t1"}}, c.revision);
    changed.updated_at = c.updated_at;
    StoredSession merged = merge_session_update(stored, changed, c.writer, kNow);
    EXPECT_EQ(merged.revision, 6u);
    if (c.wins) {
      EXPECT_EQ(merged.text, "KeptNew");
      EXPECT_EQ(merged.capture_session_revisions[1], (CaptureRevision{2, kChanged, 6, kNow, c.writer}));
    } else {
      // The stored piece follows an incoming one: rebuilt with a blank line between them.
      EXPECT_EQ(merged.text, "Kept\n\nOld");
      EXPECT_EQ(merged.capture_session_starts, (std::vector<std::uint64_t>{0, 6}));
      EXPECT_EQ(merged.capture_session_revisions[1], theirs);
    }

    // A capture the copy lacks: removed when the copy saw it (the user deleted it), else kept.
    StoredSession without = with_captures("", {{"Kept", "t0"}}, c.revision);
    without.updated_at = c.updated_at;
    const StoredSession added = with_captures("", {{"Kept", "t0", by("main", 1, 1)}, {"Theirs", "t1", by("settings", 5, 5)}}, 5);
    merged = merge_session_update(added, without, c.writer, kNow);
    EXPECT_EQ(merged.text, c.wins ? "Kept" : "Kept\n\nTheirs");
  }
}

TEST(SessionMerge, AnotherWritersNewCaptureIsAppendedAfterABlankLineAndOursIsRemoved) {
  const StoredSession stored = with_captures(
      "", {{"A\n\n", "t0", by("main", 1, 1)}, {"Mine, removed", "t7", by("main", 5, 5)}, {"Theirs", "t8", by("settings", 6, 6)}},
      6);
  const StoredSession copy = with_captures("", {{"A\n\n", "t0"}, {"New", "t9"}}, 5);
  const StoredSession merged = merge_session_update(stored, copy, "main", kNow);
  EXPECT_EQ(merged.text, "A\n\nNew\n\nTheirs");
  EXPECT_EQ(merged.capture_session_starts, (std::vector<std::uint64_t>{0, 3, 8}));
  EXPECT_EQ(merged.capture_session_timestamps, (std::vector<std::string>{"t0", "t9", "t8"}));
  EXPECT_EQ(merged.capture_session_revisions,
            (std::vector<CaptureRevision>{by("main", 1, 1), {7, kNow, 7, kNow, "main"}, by("settings", 6, 6)}));
  EXPECT_EQ(merged.capture_session_kinds, (std::vector<std::string>{"screen", "screen", "screen"}));
}

// The copy holds capture t0 (text X); the store also has captures added by "settings" after the
// copy was read. The rebuilt text shows where separators go.
TEST(SessionMerge, SeparatorsWhenTheTextIsRebuilt) {
  struct Case {
    std::string prefix;
    std::vector<Capture> incoming;
    std::vector<Capture> stored_extra;
    std::string text;
    std::vector<std::uint64_t> starts;
  };
  const Case cases[] = {
      {"", {{"A", "t0"}}, {{"B", "t1"}}, "A\n\nB", {0, 3}},
      {"", {{"A\n", "t0"}}, {{"B", "t1"}}, "A\n\nB", {0, 3}},
      {"", {{"A\n\n", "t0"}}, {{"B", "t1"}}, "A\n\nB", {0, 3}},
      {"", {{"A", "t0"}}, {{"", "t1"}}, "A", {0, 1}},                       // empty piece
      {"", {{"", "t0"}}, {{"B", "t1"}}, "B", {0, 0}},                       // nothing before it
      {"", {{"A", "t0"}}, {{"B", "t1"}, {"C", "t2"}}, "A\n\nBC", {0, 3, 4}},  // stored j, j+1 joined
      // An emoji in the prefix counts two units in every rebuilt start.
      {"\xF0\x9F\x98\x80\n", {{"X", "t0"}}, {{"Y", "t1"}}, "\xF0\x9F\x98\x80\nX\n\nY", {3, 6}},
  };
  for (const Case& c : cases) {
    std::vector<Capture> stored{{c.incoming[0].text, "t0", by("main", 1, 1)}};
    for (Capture extra : c.stored_extra) {
      extra.revision = by("settings", 3, 3);
      stored.push_back(extra);
    }
    const StoredSession merged =
        merge_session_update(with_captures("", stored, 3), with_captures(c.prefix, c.incoming, 2), "main", kNow);
    EXPECT_EQ(merged.text, c.text) << c.text;
    EXPECT_EQ(merged.capture_session_starts, c.starts) << c.text;
  }

  // A stored piece (the copy's change to t0 lost) followed by the copy's new capture.
  const StoredSession stored = with_captures("", {{"A", "t0", by("settings", 1, 3)}}, 3);
  const StoredSession merged =
      merge_session_update(stored, with_captures("", {{"Z", "t0"}, {"N", "t5"}}, 2), "main", kNow);
  EXPECT_EQ(merged.text, "A\n\nN");
}

TEST(SessionMerge, CloudActionIdsAreUnitedAndTheStoredOwnerStays) {
  StoredSession stored = with_captures("x", {}, 1);
  stored.cloud_action_ids = {"a", "b"};
  stored.owner_user_id = "owner-stored";
  StoredSession copy = with_captures("x", {}, 1);
  copy.cloud_action_ids = {"b", "c", "c"};
  copy.owner_user_id = "owner-copy";
  StoredSession merged = merge_session_update(stored, copy, "main", kNow);
  EXPECT_EQ(merged.cloud_action_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged.owner_user_id, "owner-stored");
  stored.owner_user_id.reset();
  EXPECT_EQ(merge_session_update(stored, copy, "main", kNow).owner_user_id, "owner-copy");
}

TEST(SessionMerge, InvalidOffsetsTakeTheWholeCopyOrKeepTheStoredSession) {
  struct Case {
    const char* name;
    StoredSession stored;
    StoredSession copy;
    bool stale;
  };
  auto bad_starts = [](StoredSession s, std::vector<std::uint64_t> starts) {
    s.capture_session_starts = std::move(starts);
    return s;
  };
  StoredSession undated = with_captures("", {{"New", "t0"}});
  undated.updated_at = "never";
  const StoredSession theirs = with_captures("", {{"Old", "t0", by("settings", 1, 6)}}, 6);
  const StoredSession ours = with_captures("", {{"Old", "t0", by("main", 1, 6)}, {"Two", "t1", by("main", 2, 6)}}, 6);
  const Case cases[] = {
      {"copy one past the end, stored changed after it", theirs,
       bad_starts(with_captures("", {{"New", "t0"}}, 5), {4}), true},
      {"copy one past the end, it saw the change", theirs, bad_starts(with_captures("", {{"New", "t0"}}, 6), {4}),
       false},
      {"copy inside a surrogate pair, stored by the same window", ours,
       bad_starts(with_captures("\xF0\x9F\x98\x80", {{"A", "t0"}, {"B", "t1"}}, 1), {1, 3}), false},
      {"stored decreasing and the copy has fewer captures", bad_starts(ours, {3, 0}),
       with_captures("", {{"Only", "t0"}}, 9), true},
      {"stored capture without revision, copy without a readable time",
       bad_starts(with_captures("", {{"Old", "t0"}}), {9}), undated, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const StoredSession merged = merge_session_update(c.stored, c.copy, "main", kNow);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    if (c.stale) {
      EXPECT_EQ(merged, c.stored);
      EXPECT_EQ(warned, std::string(kStaleUpdateIgnored) + "\n");
    } else {
      StoredSession expected = c.copy;
      expected.revision = c.stored.revision.value_or(0) + 1;
      expected.capture_session_revisions.assign(c.copy.capture_session_starts.size(),
                                                CaptureRevision{*expected.revision, kNow, *expected.revision, kNow, "main"});
      EXPECT_EQ(merged, expected);
      EXPECT_EQ(warned, "");
    }
  }
}

}  // namespace
}  // namespace kestro::storage
