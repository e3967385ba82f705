// The sessions store: reading, repairing and writing the user's sessions document, the selected
// session, and the later removal of the files of deleted sessions.
//
// Files, all in the application data directory: `sessions.json` with `sessions.journal`
// (sessions_storage.h), `sessions-selection.json` (sessions_selection.h), the queue of deleted
// sessions `sessions-cleanup.json`, the older `projects.json` (read and migrated once), the
// performance log `ai-performance.jsonl` (only read) and the "deleted-account-<uuid>" markers
// (written by remove_account_sessions_blocking, tested by every write).
//
// Every operation here blocks on file I/O. Those that take a SessionsContext read or change the
// stored sessions and run as jobs of the store's sequence (SessionsStore::sequence()), one at a
// time; remove_account_sessions_blocking hands itself to that sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/storage/local_storage.h"
#include "src/storage/sessions/recording_scope.h"
#include "src/storage/sessions/session_mutations.h"
#include "src/storage/sessions/sessions_document.h"
#include "src/storage/sessions/sessions_storage.h"
#include "src/storage/sessions/sessions_store.h"

namespace kestro::storage {

// What the sessions store asks of the running application and of the stores of other features.
// The shell implements it; tests fake it.
class SessionsHost {
 public:
  virtual ~SessionsHost() = default;

  // Sends `event` with `payload` to every window; the framework's error text.
  virtual Status emit(std::string_view event, const json::Value& payload) = 0;

  // The local transcript store: finds the transcript files under "transcripts" that belong to
  // `scopes` (only in the folder of account `owner`, when one is given) and, with `remove`,
  // deletes them. Succeeds at once for no scopes; fails without waiting while Listen or a
  // transcript write is busy; removes nothing when it fails. The owner is a parsed account id:
  // an owner text that is not one matches no folder, and the store does not call this for it.
  virtual Status session_recordings(const std::vector<voice::RecordingScope>& scopes,
                                    const std::optional<codec::Uuid>& owner, bool remove) = 0;

  // The cloud-action store: removes the saved results of account `owner` under
  // "cloud-actions/<owner>/results" in `data_directory` that belong to the Listen recordings
  // `recording_ids` or to the cloud actions `action_ids`.
  virtual Status remove_results(const Path& data_directory, const codec::Uuid& owner,
                                const std::vector<codec::Uuid>& recording_ids,
                                const std::vector<codec::Uuid>& action_ids) = 0;
};

// Where the session commands find their files, their state and the application.
struct SessionsContext {
  // The application data directory.
  Path data_directory;
  std::shared_ptr<SessionsStore> store;
  std::shared_ptr<SessionsHost> host;
  // The wall clock that dates the capture revisions a mutation batch stamps.
  const time::Clock* clock = &time::system_clock();
};

// ---- files and the guarded write

// The checkpoint's name in the application data directory.
inline constexpr std::string_view kSessionsFileName = "sessions.json";
// The marker of a deleted account is this prefix followed by the account's UUID.
inline constexpr std::string_view kDeletedAccountPrefix = "deleted-account-";

// `sessions.json` and `projects.json` in the application data directory.
Path sessions_file_path(const SessionsContext& context);
Path projects_file_path(const SessionsContext& context);

// Writes the document, as a journal record or, with `force_checkpoint`, a new checkpoint, and
// then its `activeSessionId` to the selection file. Refuses with kAccountDeleted, writing
// nothing, while any session is owned by an account (an owner that parses as a UUID) whose
// deleted-account marker exists. Runs on the store's sequence. With `edit`, the save
// compares only the sessions it names (see sessions_storage::Edit).
Status write_sessions_state_with(const SessionsContext& context, const SessionsState& state,
                                 bool force_checkpoint,
                                 sessions_storage::Edit* edit = nullptr);

// The recording scopes of the Listen captures ("listen", "listen_demo") of `session` that have
// recording ids or a duration; kMissingAudioTimestamp or kInvalidAudioTimestamp when such a
// capture has no readable start time.
Result<std::vector<voice::RecordingScope>> session_recording_scopes(const StoredSession& session);

// ---- reading, repairs and initialisation

// On the store's sequence: the stored document with the saved selection applied and the clean-up
// of deleted sessions run; none when `sessions.json` does not exist (or cannot be inspected).
// `version`, when given, receives the version of the stored document read (for
// sessions_storage::Edit).
Result<std::optional<SessionsState>> read_sessions_state(const SessionsContext& context,
                                                         std::uint64_t* version = nullptr);

// Pads the per-capture kinds and durations to the number of captures, fills an empty `createdAt`
// from `updatedAt`, and, once per document, orders the sessions newest first. Returns whether
// anything changed; `changed_ids`, when given, receives the ids of the sessions it changed.
bool normalize_sessions_state(SessionsState& state,
                              std::unordered_set<std::string>* changed_ids = nullptr);

// One answered analysis of the performance log.
struct LoggedAnalysisSource {
  std::string kind;  // "screen", "select", "capture" or "listen"
  std::string operation_id;
  StoredAnalysisSource source;
  std::int64_t unix_ms = 0;

  friend bool operator==(const LoggedAnalysisSource&, const LoggedAnalysisSource&) = default;
};

// The answered analyses of `ai-performance.jsonl`, oldest first; empty when the log cannot be read
// or holds more than twice names::kPerformanceLogLimit bytes.
std::vector<LoggedAnalysisSource> performance_analysis_sources(const SessionsContext& context);

// Gives captures without an answer source the source of the closest unused logged analysis
// within 5000 ms, and refines capture kinds from them. Each analysis goes to one capture.
void backfill_session_analysis_metadata(std::vector<StoredSession>& sessions,
                                        const std::vector<LoggedAnalysisSource>& logged);

// In the sessions listed in `padded` (older sessions), shrinks every run of consecutive Listen
// captures to its first capture. Returns whether any capture was dropped.
bool collapse_legacy_listen_capture_sessions(std::vector<StoredSession>& sessions,
                                             const std::set<std::string>& padded);

// The body of `initialize_sessions_state`, on the store's sequence: reads the stored
// document (or migrates `projects.json` once, or takes `given`), repairs it, adds the seeds of
// `given` not seeded yet, writes it when anything changed, refreshes the known session ids and
// emits "sessions-changed" with it.
Result<SessionsState> initialize_sessions_state_blocking(const SessionsContext& context,
                                                         const SessionsState& given);

// ---- applying mutation batches

// The body of `apply_sessions_mutations`, on the store's sequence: reads the stored document
// (or takes `initial_state` when there is none), applies `mutations` in order, writes the document
// once (as a new checkpoint when the batch deletes), runs the clean-up of deleted sessions,
// refreshes the known session ids and emits "sessions-mutated" with one echo per message. The
// capture revisions it stamps carry `writer`, the label of the window that sent the batch, and
// one batch time read from the context's clock. On an error nothing of the document is written.
Result<SessionsState> apply_sessions_mutations_blocking(const SessionsContext& context, const std::string& writer,
                                                        const std::vector<SessionsMutation>& mutations,
                                                        const std::optional<SessionsState>& initial_state);

// Stores the created (`create`) or updated `session` into `state` and returns the session for the
// echo. A session not yet stored is prepared as new: revision 1 and one capture revision per
// capture, stamped with `writer` and `now_ms`; a create inserts it first and selects it, an
// update stores nothing. A create of a stored id changes nothing and returns `session` as given;
// an update of a stored id replaces it by merge_session_update.
StoredSession apply_session_save(SessionsState& state, const StoredSession& session, const std::string& writer,
                                 std::int64_t now_ms, bool create);

// ---- removing a deleted account's sessions

// Called after each step of remove_account_sessions_blocking ("marker", "document",
// "known_ids"), on the store's sequence; a test ends the process there.
using AccountRemovalSteps = std::function<void(std::string_view step)>;

// Removes the sessions of account `owner` for good, as one job of the store's sequence, and blocks
// the calling thread until it has run: call it on a blocking worker, never from a job of that
// sequence (async::errors::kRunSyncOnSequence); a stopped store answers
// async::errors::kSequenceClosed. It writes the empty marker "deleted-account-<uuid>" through the
// atomic layer (creating the data directory first), after which write_sessions_state_with refuses
// every document that still holds a session of that account; rewrites the document without the
// account's sessions (any text form of its UUID), and without the selection when it was one of
// them, as a new checkpoint, also when nothing was removed, so that a journal line written before
// the marker cannot bring one back; then refreshes the known session ids as read_sessions_state
// reads the document (none when there is no document). A missing document is left missing. Every
// step is safe to repeat; the steps done before a failure stay done. The error is that of the
// failed read or write.
Status remove_account_sessions_blocking(const SessionsContext& context, const codec::Uuid& owner,
                                        const AccountRemovalSteps& steps = {});

// ---- selection and the clean-up of deleted sessions

// The body of `select_active_session`, on the store's sequence: records `session_id`, which must
// be a known session, in the selection file and emits "sessions-selected".
Status select_active_session_blocking(const SessionsContext& context, const std::string& session_id);

// `sessions-cleanup.json` in the application data directory.
Path cleanup_queue_path(const SessionsContext& context);

// The queued sessions of the clean-up queue at `path` (none for a missing file). A queue that
// does not read as a list of sessions is salvaged entry by entry, written back (or removed when
// nothing was kept) and the repair logged.
Result<std::vector<StoredSession>> read_cleanup_queue(const Path& path);

// The smallest object that reads as a StoredSession with the id `id`.
json::Value salvage_queued_session(const std::string& id);

// On the store's sequence: removes the transcripts and saved results of the queued deleted
// sessions that are not in `sessions`; what fails stays queued for the next run, with a line on standard error.
void cleanup_deleted_sessions(const SessionsContext& context,
                              const std::vector<StoredSession>& sessions);

}  // namespace kestro::storage
