// The one owner of settings.json: an update reads, changes, validates, writes, counts a revision
// and notifies once, in that order, and a failure before the write leaves everything as it was.
#include "src/settings/settings_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/src/settings/temp_directory.h"

namespace kestro::settings {
namespace {

using testing::read_text;
using testing::TempDirectory;
using testing::write_text;

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::string stored() const { return read_text(store_.file()); }
  void store_text(std::string_view text) { write_text(store_.file(), text); }

  // Declared before store_ because members are built in declaration order and store_ takes this
  // directory's path in its initialiser. Destruction runs the other way, so the store is gone
  // before the directory is removed.
  TempDirectory dir_;
  SettingsStore store_{dir_.path()};
};

// The theme is moved into the lambda, so the Change stays usable after this function returns. Each
// run copies it into the document and leaves the captured string intact.
SettingsStore::Change set_theme(std::string theme) {
  return [theme = std::move(theme)](SettingsState& document) -> Status {
    document.application.theme = theme;
    return {};
  };
}

TEST_F(SettingsStoreTest, AnUpdateWritesCountsAndNotifiesWithWhatItReadAndWrote) {
  // Each notification adds three entries, so two updates must give six. A repeated or skipped
  // notification changes the length and fails the comparison below.
  std::vector<std::string> seen;
  auto notify = [&](const SettingsStore::Update& update) -> Status {
    // The file is written before anyone hears of it.
    seen.push_back(update.stored ? "stored" : "no file");
    seen.push_back(update.document.application.theme + " r" + std::to_string(update.revision));
    seen.push_back(stored() == settings_file_text(update.document) ? "written" : "not written");
    return {};
  };
  auto first = store_.update(set_theme("dark"), notify);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = store_.update(set_theme("light"), notify);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"no file", "dark r1", "written", "stored", "light r2", "written"}));
  // The returned update keeps the document as it was read, here "dark", while the store's snapshot
  // has already moved on to "light".
  EXPECT_EQ(second->stored->application.theme, "dark");
  EXPECT_EQ(store_.revision(), 2u);
  EXPECT_EQ(store_.snapshot().application.theme, "light");
}

TEST_F(SettingsStoreTest, AFailureBeforeTheWriteLeavesFileRevisionAndSnapshotAsTheyWere) {
  // Sets the baseline for the whole test: one revision and the theme "dark". Each refused update
  // below is compared with it.
  ASSERT_TRUE(store_.update(set_theme("dark")).ok());
  const std::string before = stored();
  struct Case {
    const char* name;
    SettingsStore::Change change;
  };
  const Case cases[] = {
      {"the change refuses", [](SettingsState&) -> Status { return Err("no"); }},
      {"the result is invalid",
       [](SettingsState& document) -> Status {
         // The change itself succeeds here, so the refusal can come only from the check of the
         // changed document.
         document.workspace_layout.workspace_width = 1;
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool notified = false;
    auto result = store_.update(c.change, [&](const SettingsStore::Update&) -> Status {
      notified = true;
      return {};
    });
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(notified);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(store_.revision(), 1u);
    EXPECT_EQ(store_.snapshot().application.theme, "dark");
  }

  // A file that cannot be read refuses the update without calling the change.
  store_text("{");
  bool changed = false;
  auto unreadable = store_.update([&](SettingsState&) -> Status {
    changed = true;
    return {};
  });
  EXPECT_FALSE(unreadable.ok());
  EXPECT_FALSE(changed);
  // The broken text stays on disk; a refused update does not replace it with default settings.
  EXPECT_EQ(stored(), "{");
  EXPECT_EQ(store_.revision(), 1u);
}

TEST_F(SettingsStoreTest, ANotifyFailureIsReturnedAfterTheWriteAndALaunchWriteIsNoRevision) {
  // The error from notify becomes the result of the update, yet the write stands: the revision is
  // 1 and the snapshot holds "dark".
  auto failed = store_.update(set_theme("dark"), [](const SettingsStore::Update&) -> Status { return Err("gone"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "gone");
  EXPECT_EQ(store_.revision(), 1u);
  EXPECT_EQ(store_.snapshot().application.theme, "dark");

  // An empty notify is accepted. With kKeep the update succeeds, but the revision stays at the 1
  // counted by the first update, both in the result and in the store.
  auto kept = store_.update(set_theme("light"), {}, SettingsStore::Revision::kKeep);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->revision, 1u);
  EXPECT_EQ(store_.revision(), 1u);
}

TEST_F(SettingsStoreTest, ReadersSeeTheSnapshotWithoutTouchingTheDisk) {
  // Before the first read or update the snapshot equals a default-constructed SettingsState.
  EXPECT_EQ(store_.snapshot().application.theme, SettingsState{}.application.theme);
  SettingsState dark;
  dark.application.theme = "dark";
  store_text(settings_file_text(dark));
  // Only a read through the store brings the file's document into the snapshot.
  EXPECT_EQ(store_.snapshot().application.theme, SettingsState{}.application.theme);
  auto read = store_.read();
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(store_.snapshot().application.theme, "dark");
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesAreSerialisedAndNoneIsLost) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        // Each run adds one to the width it was given. If two updates overlapped between reading
        // and writing, one increment would vanish and the total would fall short of the default
        // plus 40.
        auto bump = [](SettingsState& document) -> Status {
          document.workspace_layout.workspace_width += 1;
          return {};
        };
        // A failed ASSERT returns from this lambda alone, which ends one thread's loop; the totals
        // checked after the joins then fall short too.
        ASSERT_TRUE(store_.update(bump).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store_.revision(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(store_.snapshot().workspace_layout.workspace_width, SettingsState{}.workspace_layout.workspace_width + kThreads * kEach);
}

}  // namespace
}  // namespace kestro::settings
