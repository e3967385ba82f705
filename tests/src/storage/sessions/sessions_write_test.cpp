// The guarded write of the sessions document, the selection file and the recording scopes.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/storage/sessions/errors.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_selection.h"
#include "src/storage/sessions/sessions_storage.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"

namespace kestro::storage {
namespace {

using testing::document;
using testing::FakeSessionsHost;
using testing::read_text;
using testing::session;
using testing::TempFolder;
using testing::write_text;

// Exercises the write of a sessions document against real files in fresh folders: the marker file
// of a deleted account refuses the whole write, and the selected session's id goes to a small JSON
// file beside the document. The fixture runs its writes as jobs on the store's sequence, while
// loading and saving the selection and working out the recording scopes are called directly. The
// scope cases build a session from parallel lists, one entry per capture, and compare the scopes
// as one line of text.
constexpr std::string_view kOwner = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class GuardedWrite : public ::testing::Test {
 protected:
  SessionsContext context() const { return {folder_.path(), store_, host_}; }
  Path file(std::string_view name) const { return folder_.path() / name; }
  // Gives back the write's own Status. The job may hold references to the arguments because the
  // call waits for the job's result.
  Status write(const SessionsContext& context, const SessionsState& state) {
    return testing::on_sequence(*store_, [&] { return write_sessions_state_with(context, state, false); });
  }

  TempFolder folder_;
  testing::StoreRuntime runtime_;
  // Must stay declared after runtime_, which it is built from: members are initialised in order of
  // declaration and destroyed in reverse.
  std::shared_ptr<SessionsStore> store_ = runtime_.make_store();
  std::shared_ptr<FakeSessionsHost> host_ = std::make_shared<FakeSessionsHost>();
};

// Just the second of the two sessions carries the owner under test, yet a deleted owner must
// refuse the whole document. The refusal has to come before either file is created; a write that
// is let through must read back equal.
TEST_F(GuardedWrite, ASessionOfADeletedAccountBlocksEveryWrite) {
  struct Case {
    std::string_view name;
    std::string owner;
    std::string marker;  // the file in the data directory
    bool blocked;
  };
  // The same UUID as kOwner in capitals. The marker's name is in lower case, so this owner is
  // found only if it is brought to that form before the lookup.
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // An owner that does not parse as a UUID must match no marker, even where a file of exactly that
  // name exists, as it does for not-an-account.
  const Case cases[] = {
      {"the owner's marker", std::string(kOwner), "deleted-account-" + std::string(kOwner), true},
      {"an owner in another UUID form", upper, "deleted-account-" + std::string(kOwner), true},
      {"another account's marker", std::string(kOwner), "deleted-account-00000000-0000-4000-8000-000000000000", false},
      {"an owner that is no UUID", "not-an-account", "deleted-account-not-an-account", false},
      {"an owner that would climb out", "../deleted-account-" + std::string(kOwner),
       "deleted-account-" + std::string(kOwner), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    write_text(folder.path() / c.marker, "");
    SessionsState state = document({session("a"), session("b")});
    state.sessions[1].owner_user_id = c.owner;
    Status written = write({folder.path(), store_, host_}, state);
    if (c.blocked) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), kAccountDeleted);
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "sessions.json"));
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "sessions-selection.json"));
    } else {
      ASSERT_TRUE(written.ok()) << written.error();
      auto loaded = sessions_storage::load(folder.path() / "sessions.json");
      ASSERT_TRUE(loaded.ok() && loaded->has_value());
      EXPECT_EQ(**loaded, state);
    }
  }
}

TEST_F(GuardedWrite, TheSelectionFileFollowsTheDocumentAndIsRewrittenOnlyWhenItChanges) {
  // No file reads as no selection, so a document without one writes none.
  SessionsState state = document({session("a"), session("b")});
  // document() selects the first session, so the selection has to be cleared by hand.
  state.active_session_id.reset();
  ASSERT_TRUE(write(context(), state).ok());
  EXPECT_FALSE(std::filesystem::exists(file("sessions-selection.json")));
  state.active_session_id = "a";
  ASSERT_TRUE(write(context(), state).ok());
  EXPECT_EQ(read_text(file("sessions-selection.json")), R"("a")");
  // A file holding "a" exists by now, so clearing the selection must write null over it. Writing
  // nothing, as in the first step, would leave the old selection in force.
  state.active_session_id.reset();
  ASSERT_TRUE(write(context(), state).ok());
  EXPECT_EQ(read_text(file("sessions-selection.json")), "null");

  // The quote has to be escaped in the JSON text. No session has this id, and the write still
  // keeps it as given.
  state.active_session_id = "b\"";
  ASSERT_TRUE(write(context(), state).ok());
  EXPECT_EQ(read_text(file("sessions-selection.json")), R"("b\"")");
  // Renaming a new file over the old one would give the name another inode number, so the number
  // is noted here and compared after the next write.
  struct stat before {};
  ASSERT_EQ(::stat(file("sessions-selection.json").c_str(), &before), 0);

  // Alters the document alone; the selection is the same as in the write before.
  state.sessions[0].text = "changed";
  ASSERT_TRUE(write(context(), state).ok());
  struct stat after {};
  ASSERT_EQ(::stat(file("sessions-selection.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file: not replaced
}

TEST(SessionsSelection, LoadReadsATextOrNullAndRefusesAnythingElse) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // none: no file
    std::string outcome;                  // the id, "(none)", or the start of the error
  };
  const Case cases[] = {
      {"no file", std::nullopt, "(none)"},
      {"null", "null", "(none)"},
      {"an id", R"("s1")", "s1"},
      {"an id in pretty form with white space", " \"s1\"\n", "s1"},
      {"a number", "5", "error: invalid type: integer `5`, expected a string"},
      {"not JSON", "s1", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    if (c.content) write_text(folder.path() / "sessions-selection.json", *c.content);
    auto loaded = sessions_selection::load(folder.path());
    // Folds three results into one text: a failed load, a load without a selection, and an id,
    // which takes two dereferences, one for the result and one for the optional.
    const std::string outcome =
        !loaded.ok() ? "error: " + loaded.error() : (*loaded ? **loaded : std::string("(none)"));
    // Matched as a prefix, so the case that is not JSON asks for some error and leaves the
    // parser's wording open.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

// Content that cannot be parsed must be written over and must not make the save fail.
TEST(SessionsSelection, SaveReplacesAnUnreadableFile) {
  TempFolder folder;
  write_text(folder.path() / "sessions-selection.json", "{broken");
  ASSERT_TRUE(sessions_selection::save(folder.path(), "s1").ok());
  EXPECT_EQ(read_text(folder.path() / "sessions-selection.json"), R"("s1")");
}

// Kind, start, duration and ids of a capture stand at the same index of their lists, and a list
// that is too short means no value. In the first case screen is passed over despite its 5 ms,
// listen has neither ids nor duration, and listen_demo alone gives a scope, with its 7 ms.
TEST(RecordingScopes, OnlyListenCapturesWithIdsOrADurationAndAReadableStart) {
  const std::string id1 = "11111111-1111-4111-8111-111111111111";
  const std::string id2 = "22222222-2222-4222-8222-222222222222";
  auto with = [](std::vector<std::string> kinds, std::vector<std::string> times) {
    StoredSession s = session("s");
    s.context_id = "project";
    // Sized before kinds is moved from. The zeros also show that a scope's start is taken from the
    // timestamps, since the outcomes hold real times.
    s.capture_session_starts.assign(kinds.size(), 0);
    s.capture_session_kinds = std::move(kinds);
    s.capture_session_timestamps = std::move(times);
    return s;
  };
  const std::string t0 = "2024-03-01T12:00:00Z";
  // 12:05:00.250 at +01:00 is 11:05:00.250 UTC, 55 minutes before t0 but for the fraction:
  // 1709294400000 - 3300000 + 250 = 1709291100250.
  const std::string t1 = "2024-03-01T12:05:00.250+01:00";
  struct Case {
    std::string_view name;
    StoredSession session;
    std::string outcome;  // the scopes, or the error
  };
  auto listed = [](StoredSession s, std::vector<std::optional<std::uint64_t>> durations,
                   std::vector<std::optional<voice::RecordingIds>> ids) {
    s.capture_session_durations_ms = std::move(durations);
    s.capture_session_recording_ids = std::move(ids);
    return s;
  };
  const auto u1 = *codec::Uuid::parse(id1);
  const auto u2 = *codec::Uuid::parse(id2);
  // An empty start and a start missing from the list are different errors. Both arise only for a
  // capture that would give a scope: the last case has no start either and yields an empty list.
  const Case cases[] = {
      {"screen, listen without ids or duration, listen_demo with a duration",
       listed(with({"screen", "listen", "listen_demo"}, {t0, t0, t1}), {5, std::nullopt, 7}, {}),
       "[7ms from 1709291100250 in project]"},
      {"one id and several ids", listed(with({"listen", "listen"}, {t0, t1}), {}, {voice::RecordingIds(u1), voice::RecordingIds(std::vector{u1, u2})}),
       "[1 ids from 1709294400000 in project][2 ids from 1709291100250 in project]"},
      {"an empty start", listed(with({"listen"}, {""}), {1}, {}), std::string(kInvalidAudioTimestamp)},
      {"a start beyond the list", listed(with({"screen", "listen"}, {t0}), {std::nullopt, 1}, {}),
       std::string(kMissingAudioTimestamp)},
      {"a listen capture without anything needs no start", listed(with({"listen"}, {}), {}, {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scopes = session_recording_scopes(c.session);
    std::string outcome;
    if (!scopes.ok()) {
      outcome = scopes.error();
    } else {
      for (const voice::RecordingScope& scope : *scopes) {
        outcome += "[";
        if (scope.recordings) {
          // The ids are either one UUID or a vector of them; a null pointer here means the single
          // form, counted as 1.
          const auto* several = std::get_if<std::vector<codec::Uuid>>(&*scope.recordings);
          outcome += std::to_string(several ? several->size() : 1) + " ids";
        } else {
          // A capture with neither ids nor a duration gives no scope, so a scope without ids has a
          // duration to read.
          outcome += std::to_string(*scope.duration_ms) + "ms";
        }
        outcome += " from " + std::to_string(scope.started.unix_ms()) + " in " + scope.project + "]";
      }
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace kestro::storage
