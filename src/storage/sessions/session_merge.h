// Merging a session that a window sends with `updateSession` into the stored copy, capture by
// capture.
//
// Every window sends its whole copy of a session, and that copy can be stale: another window may
// have added, changed or removed captures since it was read. The merge lets the incoming copy win
// where it knew the current state of a capture, and keeps the stored capture where it did not.
// A capture is identified across copies by its `captureSessionTimestamps` entry (or, without one,
// by its index); the copy "knew" a stored capture when it was written by the same window, when
// the copy's `revision` is at least the capture's, or, for a copy without `revision`, when its
// `updatedAt` is at least 2000 ms after the capture's change.
//
// Offsets (`captureSessionStarts`) count UTF-16 code units of `text`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "src/storage/sessions/session_record.h"

namespace kestro::storage {

// How long after a capture's change a copy without `revision` must have been edited to count as
// having seen that change.
inline constexpr std::int64_t kStaleWindowMs = 2000;

// A session's text cut at its capture starts: what precedes the first start, and one piece per
// capture. The views point into the session's text.
struct CaptureTexts {
  std::string_view prefix;
  std::vector<std::string_view> captures;
};

// Cuts `session.text` at its starts; none when a start lies past the end of the text, between the
// two halves of a surrogate pair, or before the start ahead of it. With no captures the prefix is
// the whole text.
std::optional<CaptureTexts> capture_texts(const StoredSession& session);

// What makes capture `index` of `session` what it is, for telling whether two copies of a capture
// differ: its text without trailing white space, then its entries of the duration, recording ids,
// response time, questions, quiz, kind, source and timestamp lists (null where a list is short).
json::Value capture_content(const StoredSession& session, std::string_view text, std::size_t index);

// For every capture of `incoming`, the capture of `stored` it corresponds to, or none. A capture
// with a timestamp takes the first unused stored capture with the same timestamp; one without
// takes the stored capture at its own index when that has no timestamp either and is unused.
std::vector<std::optional<std::size_t>> match_captures(const StoredSession& stored,
                                                       const StoredSession& incoming);

// The session to store when `incoming` (from window `writer`) replaces `stored`, at batch time
// `now_ms`. Always raises the revision, except when the offsets of either copy are invalid and
// the incoming copy is stale: then `stored` comes back unchanged and a line goes to standard error.
StoredSession merge_session_update(const StoredSession& stored, const StoredSession& incoming,
                                   const std::string& writer, std::int64_t now_ms);

}  // namespace kestro::storage
