// The local side of cloud actions: each finished action's final snapshot kept on disk per
// account, so that a result can be shown again after the window or the application went away,
// and the local content a request carries to the platform.
//
//   <data>/cloud-actions/<owner>/results/<action id>.json         one LocalResult, pretty JSON
//   <data>/cloud-actions/<owner>/results/compressions/<listen session id>.json
//                                                                 the id of the session's latest
//                                                                 completed context compression
//
// Requests of the session kinds carry a selection of the listen session's local transcript, which
// the listen side reads for this module through a TranscriptSource.
//
// Results hold text derived from what the user's screen and transcripts showed: their folders are
// created 0700 and the files 0600. Writes are atomic (a failed save leaves the earlier file), so a
// reader sees the old file or the new one. A missing file means nothing is saved; every other
// file-system failure is ACTION_STORAGE_UNAVAILABLE. The functions other than
// attach_local_content block on file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/rfc3339.h"
#include "src/cloud_actions/action_records.h"

namespace kestro::cloud_actions {

using DataDirectory = std::optional<std::filesystem::path>;

// One saved result file.
struct LocalResult {
  std::optional<codec::Uuid> session_id;  // the request's
  ActionKind kind = ActionKind::kText;
  ActionSnapshot snapshot;

  static constexpr auto describe() {
    using S = LocalResult;
    return json::record("LocalResult",
                        json::field(&S::session_id, "session_id").with<fields::OptionalUuidText>(),
                        json::field(&S::kind, "kind"), json::field(&S::snapshot, "snapshot"));
  }
};

// One turn of a listen transcript, as a request carries it.
struct TranscriptTurn {
  codec::Uuid id;
  std::uint64_t seq = 0;
  bool microphone = false;  // else the system's audio
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;

  friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};

// Which turns a window read returns: with `limit`, the newest `limit` turns with seq at most
// `through`; without, those with seq above `after` and at most `through`. Ascending seq.
struct TurnWindow {
  std::optional<std::uint64_t> limit;
  std::uint64_t after = 0;
  std::uint64_t through = std::numeric_limits<std::uint64_t>::max();
};

// The listen transcripts of <data>, read by the listen side. Errors are its messages.
struct TranscriptSource {
  // A window of the transcript of (owner, listen session), read off the caller's thread.
  std::function<asio::awaitable<Result<std::vector<TranscriptTurn>>>(std::filesystem::path data, codec::Uuid owner,
                                                                     codec::Uuid session, TurnWindow window)>
      window;
  // When the listen session's recording started, from its whole transcript read strictly.
  std::function<asio::awaitable<Result<time::Timestamp>>(std::filesystem::path data, codec::Uuid owner,
                                                         codec::Uuid session)>
      started_at;
};

// cloud-actions/<owner>/results under the data directory; ACTION_STORAGE_UNAVAILABLE without
// one. Creates nothing.
Result<std::filesystem::path> directory(const DataDirectory& data_directory, const codec::Uuid& owner);

// Saves a finished action's snapshot under the request's id, replacing an earlier save; a running
// snapshot is not saved. A completed context compression with a result also becomes its listen
// session's latest compression (INVALID_BODY, after the result file was written, when the
// request names no session).
Status save_local_result(const DataDirectory& data_directory, const codec::Uuid& owner,
                         const ActionRequest& request, const ActionSnapshot& snapshot);

// The saved snapshot of action `id`, none when nothing is saved. A file that is not a LocalResult
// is ACTION_STORAGE_UNAVAILABLE; one whose snapshot does not report on `id` consistently,
// INVALID_PLATFORM_RESPONSE.
Result<std::optional<ActionSnapshot>> local_snapshot(const DataDirectory& data_directory, const codec::Uuid& owner,
                                                     const codec::Uuid& id);

// Deletes the saved results of deleted sessions: the compression records of `listen_sessions`,
// the results of `action_ids`, and, when listen sessions are given, every result that names one of
// them (a result file that does not parse is skipped with a line on standard error). A missing
// results folder is nothing to delete. Deletions done before an error stay done.
Status remove_results(const std::filesystem::path& data_directory, const codec::Uuid& owner,
                      const std::vector<codec::Uuid>& listen_sessions, const std::vector<codec::Uuid>& action_ids);

// The turn objects of a request's transcript, in the same order:
// {"event_id", "seq", "source", "start_ms", "end_ms", "text"}.
json::Value transcript_json(const std::vector<TranscriptTurn>& turns);

// The turns (ascending seq) a request of `kind` carries, of those with seq at most `through_seq`:
// a live answer the newest within about 2000 characters (the newest always), a question detection
// the turns after `after_seq` and up to 12 before them, a context compression the turns after
// `after_seq`, any other kind the newest. At most 100 turns: a detection or compression that
// would need more is INPUT_TOO_LARGE; the others keep the newest 100.
Result<std::vector<TranscriptTurn>> select_transcript(std::vector<TranscriptTurn> turns, ActionKind kind,
                                                      std::uint64_t after_seq, std::uint64_t through_seq);

// Fills or clears the request's `local_content` before it is sent: a request with `text` carries
// none (whatever the caller put there); one without text must name a listen session
// (INVALID_BODY), and carries {"transcript", "detection", "compression"}: its selection of the
// session's transcript, the saved result of the question detection its audio part refers to
// (QUESTION_NOT_AVAILABLE without one), and, for live answers and compressions, the session's
// latest compression when it covers no turn past the request's window. On an error the request's
// content is left as it was.
asio::awaitable<Status> attach_local_content(DataDirectory data_directory, TranscriptSource transcripts,
                                             ActionRequest* request, codec::Uuid owner);

}  // namespace kestro::cloud_actions
