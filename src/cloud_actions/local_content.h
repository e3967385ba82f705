// The local side of cloud actions: each finished action's final snapshot kept on disk per
// account, so that a result can be shown again after the window or the application went away,
// and the local content a request carries to the platform.
//
//   <data>/cloud-actions/<owner>/results/<action id>.json         one LocalResult, pretty JSON
//   <data>/cloud-actions/<owner>/results/compressions/<listen session id>.json
//                                                                 the id of the session's latest
//                                                                 completed context compression
//
// Results hold text derived from what the user's screen and transcripts showed: their folders are
// created 0700 and the files 0600. Writes are atomic (a failed save leaves the earlier file), so a
// reader sees the old file or the new one. A missing file means nothing is saved; every other
// file-system failure is ACTION_STORAGE_UNAVAILABLE. The functions other than
// attach_local_content block on file I/O.
#pragma once

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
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

// Fills or clears the request's `local_content` before it is sent: a request with `text` carries
// none (whatever the caller put there); one without text must name a listen session
// (INVALID_BODY), whose transcript the listen side attaches. On an error the request's content is
// left as it was.
asio::awaitable<Status> attach_local_content(DataDirectory data_directory, ActionRequest* request,
                                             codec::Uuid owner);

}  // namespace kestro::cloud_actions
