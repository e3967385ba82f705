// What the sessions journal buys: a store of 10,000 sessions takes 1,000 saves that each change
// one session, once through the journal (a line with the changed session, a new checkpoint only
// when the journal would pass 4 MiB) and once rewriting the whole checkpoint every time, first
// comparing the whole document, then, as a third run, from the named session. Prints
// the saves per second of both, their ratio and the time per save of each step (serialising,
// comparing and measuring, writing and flushing the record, and whole checkpoints), then the time
// to load a store of 64 MiB from disk (the cache bypassed) and from the cache. Last, the rate of mutation batches that each update one
// session of a 10,000-session store, through the whole apply path (read, merge, write, event).
//
//   sessions_bench [saves] [directory]
//
// The directory (default: a new folder under the current directory, removed afterwards) should
// be on the disk that holds the application data.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/runtime.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_storage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestro::storage::SessionsState;
using kestro::storage::StoredSession;
namespace sessions_storage = kestro::storage::sessions_storage;

constexpr int kSessions = 10'000;

SessionsState store_of(std::size_t text_bytes) {
  SessionsState state;
  state.order_initialized = true;
  state.analysis_backfill_version = 1;
  for (int i = 0; i < kSessions; ++i) {
    StoredSession s;
    s.id = "session-" + std::to_string(i);
    s.title = "Session " + std::to_string(i);
    s.text = std::string(text_bytes, static_cast<char>('a' + i % 26));
    s.created_at = s.updated_at = "2024-03-01T12:00:00Z";
    s.capture_session_starts = {0};
    s.capture_session_kinds = {"screen"};
    s.capture_session_timestamps = {"2024-03-01T12:00:00Z"};
    state.sessions.push_back(std::move(s));
  }
  state.active_session_id = state.sessions.front().id;
  return state;
}

// Saves per second of `saves` saves that each change one session of `state`, naming it as the
// mutation batches do when `named`; `times` receives what the saves spent, by step.
double saves_per_second(const fs::path& checkpoint, SessionsState state, int saves, bool force,
                        bool named, sessions_storage::SaveTimes& times) {
  sessions_storage::Cache cache;
  if (!sessions_storage::save_with_limit(cache, checkpoint, state, true).ok()) return 0;
  sessions_storage::Edit edit;
  if (!sessions_storage::load(cache, checkpoint, edit.base).ok()) return 0;
  const sessions_storage::SaveTimes before = cache.times;
  const auto start = Clock::now();
  for (int i = 0; i < saves; ++i) {
    StoredSession& changed = state.sessions[static_cast<std::size_t>(i * 7'919 % kSessions)];
    changed.text += " edit " + std::to_string(i);
    changed.updated_at = "2024-03-01T12:00:01Z";
    edit.sessions.insert(changed.id);
    auto saved = sessions_storage::save_with_limit(cache, checkpoint, state, force, named ? &edit : nullptr);
    if (!saved.ok()) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
      return 0;
    }
  }
  const double rate = saves / std::chrono::duration<double>(Clock::now() - start).count();
  const sessions_storage::SaveTimes after = cache.times;
  times = {after.saves - before.saves,
           after.serialise_ns - before.serialise_ns,
           after.size_ns - before.size_ns,
           after.write_ns - before.write_ns,
           after.fsync_ns - before.fsync_ns,
           after.checkpoint_ns - before.checkpoint_ns,
           after.checkpoints - before.checkpoints,
           after.edits - before.edits};
  return rate;
}

// One line with the time per save of each step.
void print_split(const char* label, const sessions_storage::SaveTimes& times) {
  const double saves = times.saves == 0 ? 1.0 : static_cast<double>(times.saves);
  auto ms = [saves](std::uint64_t ns) { return static_cast<double>(ns) / 1e6 / saves; };
  std::printf("  %-28s serialise %.3f, size %.3f, write %.3f, fsync %.3f, checkpoints %.3f ms/save"
              " (%llu checkpoints, %llu of %llu saves from the named sessions)\n",
              label, ms(times.serialise_ns), ms(times.size_ns), ms(times.write_ns),
              ms(times.fsync_ns), ms(times.checkpoint_ns),
              static_cast<unsigned long long>(times.checkpoints),
              static_cast<unsigned long long>(times.edits),
              static_cast<unsigned long long>(times.saves));
}

// A host whose windows and transcript store accept everything.
class QuietHost : public kestro::storage::SessionsHost {
 public:
  kestro::Status emit(std::string_view, const kestro::json::Value&) override { return {}; }
  kestro::Status session_recordings(const std::vector<kestro::voice::RecordingScope>&,
                                    const std::optional<kestro::codec::Uuid>&, bool) override {
    return {};
  }
  kestro::Status remove_results(const kestro::storage::Path&, const kestro::codec::Uuid&,
                                const std::vector<kestro::codec::Uuid>&,
                                const std::vector<kestro::codec::Uuid>&) override {
    return {};
  }
};

// Batches per second of `batches` batches that each hold one updateSession of a session of
// `state` (a new capture appended to the window's current copy), each run on the store's sequence
// as the session command runs it.
double update_batches_per_second(const fs::path& directory, SessionsState state, int batches) {
  using namespace kestro::storage;
  fs::create_directories(directory);
  kestro::async::Runtime runtime;
  auto store = std::make_shared<SessionsStore>(runtime);
  SessionsContext context{directory, store, std::make_shared<QuietHost>()};
  auto first =
      store->sequence().run_sync([&] { return apply_sessions_mutations_blocking(context, "main", {}, state); });
  if (!first.ok()) return 0;
  state = std::move(*first);
  const auto start = Clock::now();
  for (int i = 0; i < batches; ++i) {
    StoredSession copy = state.sessions[static_cast<std::size_t>(i * 7'919 % kSessions)];
    copy.capture_session_starts.push_back(copy.text.size());
    copy.capture_session_timestamps.push_back("2024-03-01T12:00:" + std::to_string(10 + i % 50) + "Z");
    copy.capture_session_kinds.push_back("screen");
    copy.text += "\n\nedit " + std::to_string(i);
    auto applied = store->sequence().run_sync(
        [&] { return apply_sessions_mutations_blocking(context, "main", {UpdateSession{copy}}, std::nullopt); });
    if (!applied.ok()) {
      std::fprintf(stderr, "batch failed: %s\n", applied.error().c_str());
      return 0;
    }
    state = std::move(*applied);
  }
  return batches / std::chrono::duration<double>(Clock::now() - start).count();
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 1'000;
  fs::path directory;
  bool remove_after = false;
  if (argc > 2) {
    directory = argv[2];
  } else {
    std::string pattern = (fs::current_path() / "sessions-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    directory = pattern;
    remove_after = true;
  }

  const SessionsState small = store_of(300);
  sessions_storage::SaveTimes journal_times;
  sessions_storage::SaveTimes rewrite_times;
  sessions_storage::SaveTimes named_rewrite_times;
  const double journal = saves_per_second(directory / "journal" / "sessions.json", small, saves,
                                          false, true, journal_times);
  const double rewrite = saves_per_second(directory / "rewrite" / "sessions.json", small, saves,
                                          true, false, rewrite_times);
  const double named_rewrite = saves_per_second(directory / "named" / "sessions.json", small,
                                                saves, true, true, named_rewrite_times);
  std::printf("%d sessions, %d single-session saves\n", kSessions, saves);
  std::printf("  through the journal:         %10.1f saves/s\n", journal);
  std::printf("  rewriting the checkpoint:    %10.1f saves/s\n", rewrite);
  std::printf("  ratio:                       %10.1f x\n", rewrite > 0 ? journal / rewrite : 0.0);
  std::printf("  rewriting, session named:    %10.1f saves/s (ratio %.1f x)\n", named_rewrite,
              named_rewrite > 0 ? journal / named_rewrite : 0.0);
  std::printf("time per save:\n");
  print_split("through the journal:", journal_times);
  print_split("rewriting the checkpoint:", rewrite_times);
  print_split("rewriting, session named:", named_rewrite_times);

  // A store just under 64 MiB: checkpoint plus a journal of single-session changes.
  const fs::path large = directory / "large" / "sessions.json";
  SessionsState state = store_of(6'000);
  sessions_storage::Cache cache;
  if (!sessions_storage::save_with_limit(cache, large, state, true).ok()) {
    std::fprintf(stderr, "could not write the large store\n");
    return 1;
  }
  for (int i = 0; i < 20; ++i) {
    state.sessions[static_cast<std::size_t>(i)].text += " edit";
    (void)sessions_storage::save_with_limit(cache, large, state, false);
  }
  const auto size = fs::file_size(large) + fs::file_size(sessions_storage::journal_path(large));
  // A new modification time makes the next load read and replay both files.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, large.c_str(), times, 0);
  auto start = Clock::now();
  auto loaded = sessions_storage::load(cache, large);
  const double from_disk = milliseconds_since(start);
  start = Clock::now();
  loaded = sessions_storage::load(cache, large);
  const double cached = milliseconds_since(start);
  std::printf("load of a %.1f MiB store:   %10.1f ms from disk, %.1f ms cached%s\n",
              static_cast<double>(size) / (1024 * 1024), from_disk, cached, loaded.ok() ? "" : " (failed)");

  const double mutations = update_batches_per_second(directory / "mutations", small, saves);
  std::printf("1-session update batches on %d sessions: %10.1f mutations/s\n", kSessions, mutations);

  if (remove_after) fs::remove_all(directory);
  return 0;
}
