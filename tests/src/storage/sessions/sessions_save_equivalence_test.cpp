// A save that works from the sessions a batch names writes exactly what a save that compares the
// whole document writes: a long seeded sequence of random batches goes through the apply path,
// and after each one the files on disk are compared with those of a whole save of the same
// document over a copy of the files from before the batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_storage.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"

namespace kestro::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::session;
using testing::TempFolder;

// The checkpoint and the journal, with the checkpoint's generation (random for every checkpoint)
// replaced by a placeholder wherever it appears.
std::pair<std::string, std::string> files_of(const fs::path& folder) {
  std::string checkpoint = read_text(folder / "sessions.json");
  std::string journal = read_text(folder / "sessions.journal");
  // The generation is a plain token, so the text after its member name holds it as it is; reading
  // it there instead of parsing the document keeps the test about the store's time, not its own.
  constexpr std::string_view kMember = R"("journalGeneration":")";
  const std::size_t member = checkpoint.find(kMember);
  const std::size_t start = member == std::string::npos ? member : member + kMember.size();
  const std::size_t end = start == std::string::npos ? start : checkpoint.find('"', start);
  if (end != std::string::npos && end > start) {
    const std::string generation = checkpoint.substr(start, end - start);
    for (std::string* text : {&checkpoint, &journal}) {
      for (std::size_t at; (at = text->find(generation)) != std::string::npos;) {
        text->replace(at, generation.size(), "<generation>");
      }
    }
  }
  return {std::move(checkpoint), std::move(journal)};
}

class RandomBatches {
 public:
  explicit RandomBatches(std::uint32_t seed) : random_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  // A batch of one to three messages against `current`; `history` holds the documents that
  // windows saw earlier, for updates from a stale copy.
  std::vector<SessionsMutation> batch(const SessionsState& current, const std::vector<SessionsState>& history) {
    std::vector<SessionsMutation> messages;
    const std::size_t count = 1 + below(3);
    for (std::size_t m = 0; m < count; ++m) messages.push_back(message(current, history));
    return messages;
  }

 private:
  std::string stamp() { return "2024-03-01T12:" + two(below(60)) + ":" + two(below(60)) + "Z"; }
  static std::string two(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  std::string text() {
    // Mostly short notes; now and then a long one, so that the journal fills and checkpoints.
    const std::size_t length = below(8) == 0 ? 20'000 + below(60'000) : below(400);
    return std::string(length, static_cast<char>('a' + below(26))) + " \"quoted\"\n\t";
  }

  // A copy of `s` with its text changed and, sometimes, one capture more.
  StoredSession edited(StoredSession s) {
    s.text = below(2) == 0 ? s.text + text() : text();
    s.updated_at = stamp();
    if (below(3) == 0) {
      s.capture_session_starts.push_back(s.text.size() / 2);
      s.capture_session_timestamps.push_back(stamp());
      s.capture_session_kinds.push_back(below(2) == 0 ? "screen" : "listen");
      // Left short now and then: the next batch pads it while normalising.
      if (below(2) == 0) s.capture_session_durations_ms.resize(s.capture_session_starts.size());
    }
    return s;
  }

  SessionsMutation message(const SessionsState& current, const std::vector<SessionsState>& history) {
    const std::vector<StoredSession>& sessions = current.sessions;
    const std::size_t kind = sessions.empty() ? 0 : below(100);
    if (kind < 12) {
      StoredSession s = session("s" + std::to_string(next_id_++), text(), stamp());
      return CreateSession{std::move(s)};
    }
    const StoredSession& target = sessions[below(sessions.size())];
    if (kind < 55) return UpdateSession{edited(target)};
    if (kind < 70) {
      // A window that has not seen the latest batches sends its older copy, changed.
      const SessionsState& old = history[below(history.size())];
      auto found = std::find_if(old.sessions.begin(), old.sessions.end(),
                                [&target](const StoredSession& s) { return s.id == target.id; });
      return UpdateSession{edited(found == old.sessions.end() ? target : *found)};
    }
    if (kind < 80) return RenameSession{target.id, "Title " + text().substr(0, 12), stamp()};
    if (kind < 90) {
      std::vector<std::string> ids;
      for (const StoredSession& s : sessions) {
        if (below(2) == 0) ids.push_back(s.id);
      }
      std::shuffle(ids.begin(), ids.end(), random_);
      return ReorderSessions{std::move(ids)};
    }
    if (kind < 95) return SelectSession{target.id};
    return DeleteSessions{{target.id}};
  }

  std::mt19937 random_;
  int next_id_ = 100;
};

TEST(SessionsSaveOfNamedSessions, WritesByteForByteWhatAWholeSaveWritesOverALongRandomRun) {
#ifdef __SANITIZE_THREAD__
  // Three hundred batches through the same sequence hand-offs that the short tests take here:
  // three and a half minutes under ThreadSanitizer for no new interleaving. The AddressSanitizer
  // runner runs it.
  GTEST_SKIP() << "the short tests check its threading here";
#endif
  TempFolder edited_folder;
  TempFolder whole_folder;
  auto host = std::make_shared<testing::FakeSessionsHost>();
  time::ManualClock clock;
  testing::StoreRuntime runtime;
  std::shared_ptr<SessionsStore> store = runtime.make_store();
  SessionsContext context{edited_folder.path(), store, host};
  context.clock = &clock;
  const auto apply = [&](const std::string& writer, const std::vector<SessionsMutation>& batch,
                         const std::optional<SessionsState>& initial) {
    return testing::on_sequence(*store,
                                [&] { return apply_sessions_mutations_blocking(context, writer, batch, initial); });
  };
  const auto save_times = [&] { return testing::on_sequence(*store, [&] { return store->cache().times; }).value(); };

  std::vector<StoredSession> first;
  for (int i = 0; i < 12; ++i) first.push_back(session("s" + std::to_string(i), std::string(50 + i, 'n')));
  auto initialised = apply("main", {}, testing::document(first));
  ASSERT_TRUE(initialised.ok()) << initialised.error();
  SessionsState current = std::move(*initialised);
  std::vector<SessionsState> history{current};

  RandomBatches random(20'261'214);
  constexpr int kBatches = 300;
  std::uint64_t edits = 0;
  std::uint64_t checkpoints = 0;
  for (int step = 0; step < kBatches; ++step) {
    SCOPED_TRACE("batch " + std::to_string(step));
    const std::vector<SessionsMutation> batch = random.batch(current, history);
    const bool deletes = std::any_of(batch.begin(), batch.end(), [](const SessionsMutation& m) {
      return std::holds_alternative<DeleteSessions>(m);
    });
    for (const char* name : {"sessions.json", "sessions.journal"}) {
      fs::copy_file(edited_folder.path() / name, whole_folder.path() / name, fs::copy_options::overwrite_existing);
    }

    const sessions_storage::SaveTimes before = save_times();
    clock.advance(std::chrono::milliseconds(1'000));
    auto applied = apply(step % 3 == 0 ? "other" : "main", batch, std::nullopt);
    ASSERT_TRUE(applied.ok()) << applied.error();
    const sessions_storage::SaveTimes after = save_times();
    edits += after.edits - before.edits;
    checkpoints += after.checkpoints - before.checkpoints;
    current = std::move(*applied);
    history.push_back(current);

    sessions_storage::Cache empty;  // the whole save reads the copied files
    Status saved = sessions_storage::save_with_limit(empty, whole_folder.path() / "sessions.json", current, deletes);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_EQ(files_of(edited_folder.path()), files_of(whole_folder.path()));
  }
  // The run went through the saves of named sessions, and through checkpoints of both kinds.
  EXPECT_GT(edits, kBatches * 3u / 4);
  EXPECT_GT(checkpoints, 10u);
  auto loaded = sessions_storage::load(edited_folder.path() / "sessions.json");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->sessions, current.sessions);
}

}  // namespace
}  // namespace kestro::storage
