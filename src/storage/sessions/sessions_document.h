// The sessions document: every saved session of the user, in display order, and four keys of
// bookkeeping. One shape serves the front end's copy, the replies and "sessions-changed", and the
// stored checkpoint and journal (whose extra key `journalGeneration` every reader skips).
//
// All five keys are always written, in declaration order. A document without `sessions` is
// refused; one session that fails to read refuses the whole document. Relations between keys
// (an active id naming no session, two sessions with one id) are not checked here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "src/storage/sessions/session_record.h"

namespace kestro::storage {

struct SessionsState {
  // The selected session; written as null when none is.
  std::optional<std::string> active_session_id;
  // The one-time ordering of `sessions` has been done.
  bool order_initialized = false;
  // 0 until the capture sources have been back-filled once, then 1.
  std::uint32_t analysis_backfill_version = 0;
  std::vector<StoredSession> sessions;
  // Seed sessions of the front end that have been added once and are never added again.
  std::vector<std::string> seeded_session_ids;

  friend bool operator==(const SessionsState&, const SessionsState&) = default;

  static constexpr auto describe() {
    using S = SessionsState;
    return json::record("SessionsState", json::field(&S::active_session_id, "activeSessionId"),
                        json::field(&S::order_initialized, "orderInitialized").optional(),
                        json::field(&S::analysis_backfill_version, "analysisBackfillVersion")
                            .optional(),
                        json::field(&S::sessions, "sessions"),
                        json::field(&S::seeded_session_ids, "seededSessionIds").optional());
  }
};

}  // namespace kestro::storage
