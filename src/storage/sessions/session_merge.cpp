/*
 * Merges the session copy a window sends into the stored copy, one capture at a time. Both texts
 * are cut at their capture starts, the captures of the two copies are paired, and for each pair
 * the revision bookkeeping decides which side supplies the capture. Stored captures without a
 * partner are dropped if the window had seen them, and appended otherwise. Text, starts and
 * per-capture lists are rebuilt from the chosen pieces when at least one comes from the stored
 * copy; otherwise the incoming ones stand. If either text cannot be cut, one whole copy wins.
 */
#include "src/storage/sessions/session_merge.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/time/rfc3339.h"
#include "src/storage/sessions/errors.h"

namespace kestro::storage {
namespace {

// Saturates instead of adding past the maximum, since signed overflow is undefined: 10000 gives
// 12000, while a time within 2000 of the limit gives the limit.
std::int64_t plus_stale_window(std::int64_t ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return ms > kMax - kStaleWindowMs ? kMax : ms + kStaleWindowMs;
}

// A stored capture without an entry in `captureSessionRevisions` counts as written by nobody at
// revision 0.
CaptureRevision revision_of(const StoredSession& session, std::size_t index) {
  return index < session.capture_session_revisions.size() ? session.capture_session_revisions[index]
                                                          : CaptureRevision{};
}

// A list that is too short yields null, so for the optional lists a copy padded with nulls
// compares equal to one that was not padded.
template <class T>
json::Value entry_value(const std::vector<T>& list, std::size_t index) {
  return index < list.size() ? json::to_value(list[index]) : json::Value(nullptr);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// One capture of the merged session: where it comes from and its index there.
struct Piece {
  bool stored = false;
  std::size_t index = 0;
};

// The per-capture list `member` of the merged session: for each piece the entry of its source,
// or the empty value where that source's list is too short. Stays empty when both are empty.
template <class T>
std::vector<T> pick(std::vector<T> StoredSession::*member, const StoredSession& stored,
                    const StoredSession& incoming, const std::vector<Piece>& pieces) {
  std::vector<T> picked;
  // A list that neither copy has must not appear through the merge. Otherwise the result has one
  // entry per piece: stored {5}, incoming empty and pieces incoming 0, stored 0 give {empty, 5}.
  if ((stored.*member).empty() && (incoming.*member).empty()) return picked;
  picked.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    const std::vector<T>& source = piece.stored ? stored.*member : incoming.*member;
    picked.push_back(piece.index < source.size() ? source[piece.index] : T{});
  }
  return picked;
}

// What the incoming copy keeps of the stored session in every outcome.
void take_account_fields(StoredSession& result, const StoredSession& stored, const StoredSession& incoming) {
  // A union with the stored ids first: stored {a, b} and incoming {b, c} give {a, b, c}. An id
  // missing from the incoming copy is therefore kept.
  result.cloud_action_ids = stored.cloud_action_ids;
  for (const std::string& id : incoming.cloud_action_ids) {
    if (std::find(result.cloud_action_ids.begin(), result.cloud_action_ids.end(), id) ==
        result.cloud_action_ids.end()) {
      result.cloud_action_ids.push_back(id);
    }
  }
  // The incoming owner can fill in a missing one but cannot replace or clear a stored one.
  result.owner_user_id = stored.owner_user_id ? stored.owner_user_id : incoming.owner_user_id;
}

}  // namespace

std::optional<CaptureTexts> capture_texts(const StoredSession& session) {
  const std::string_view text = session.text;
  CaptureTexts cut;
  if (session.capture_session_starts.empty()) {
    cut.prefix = text;
    return cut;
  }
  // One walk over the text converts every start, since the starts never decrease.
  std::vector<std::size_t> bytes;
  bytes.reserve(session.capture_session_starts.size());
  // Both counters carry over from one start to the next. For "a", U+1F600, "b" and starts 0 and 3,
  // the walk reaches unit 3 at byte 5; a start of 2 would step from unit 1 to 3 and be refused.
  std::size_t byte = 0;
  std::uint64_t units = 0;
  for (const std::uint64_t start : session.capture_session_starts) {
    // An equal start is accepted and gives the capture before it an empty text.
    if (start < units) return std::nullopt;
    while (units < start && byte < text.size()) {
      const text::Utf8Step step = text::decode_utf8_at(text, byte);
      byte += step.length;
      units += step.valid && step.scalar > 0xFFFF ? 2 : 1;
    }
    // Short of the start: past the end of the text; beyond it: inside a surrogate pair.
    if (units != start) return std::nullopt;
    bytes.push_back(byte);
  }
  cut.prefix = text.substr(0, bytes.front());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t end = i + 1 < bytes.size() ? bytes[i + 1] : text.size();
    cut.captures.push_back(text.substr(bytes[i], end - bytes[i]));
  }
  return cut;
}

json::Value capture_content(const StoredSession& session, std::string_view text, std::size_t index) {
  json::Value content = json::Value::array();
  // The merge counts the separator it inserts as the end of the preceding capture, so trailing
  // white space must not make that capture look changed.
  content.push_back(std::string(text::trim_end(text)));
  content.push_back(entry_value(session.capture_session_durations_ms, index));
  content.push_back(entry_value(session.capture_session_recording_ids, index));
  content.push_back(entry_value(session.capture_session_response_timestamps, index));
  content.push_back(entry_value(session.capture_session_questions, index));
  content.push_back(entry_value(session.capture_session_quizzes, index));
  content.push_back(entry_value(session.capture_session_kinds, index));
  content.push_back(entry_value(session.capture_session_sources, index));
  content.push_back(entry_value(session.capture_session_timestamps, index));
  return content;
}

std::vector<std::optional<std::size_t>> match_captures(const StoredSession& stored,
                                                       const StoredSession& incoming) {
  const std::size_t stored_count = stored.capture_session_starts.size();
  const std::vector<std::string>& stored_times = stored.capture_session_timestamps;
  const std::size_t timed = std::min(stored_count, stored_times.size());
  // Lets each stored capture be matched at most once: stored times {A, A} against incoming {A, A,
  // A} give 0, 1 and none.
  std::vector<bool> used(stored_count, false);
  std::vector<std::optional<std::size_t>> matches;
  matches.reserve(incoming.capture_session_starts.size());
  for (std::size_t i = 0; i < incoming.capture_session_starts.size(); ++i) {
    std::optional<std::size_t> match;
    const std::string* time =
        i < incoming.capture_session_timestamps.size() ? &incoming.capture_session_timestamps[i] : nullptr;
    // A timestamp without an equal in the stored copy leaves the capture unmatched. There is no
    // fallback to the index, which shifts when captures are added or removed.
    if (time != nullptr && !time->empty()) {
      for (std::size_t j = 0; j < timed; ++j) {
        if (!used[j] && stored_times[j] == *time) {
          match = j;
          break;
        }
      }
    } else if (i < stored_count && (i >= stored_times.size() || stored_times[i].empty()) && !used[i]) {
      match = i;
    }
    if (match) used[*match] = true;
    matches.push_back(match);
  }
  return matches;
}

StoredSession merge_session_update(const StoredSession& stored, const StoredSession& incoming,
                                   const std::string& writer, std::int64_t now_ms) {
  const std::uint64_t revision = stored.revision ? *stored.revision + 1 : 1;
  // The entry for a capture that counts as new: added and modified are both the revision being
  // created, for example 8 when the stored revision is 7.
  const CaptureRevision fresh{revision, now_ms, revision, now_ms, writer};
  std::optional<std::int64_t> edited;
  // If the time does not parse, `edited` stays empty, and a copy without a revision then knows
  // just the captures last changed by its own window.
  if (auto parsed = time::parse_rfc3339(incoming.updated_at); parsed.ok()) edited = parsed->unix_ms();

  // Whether the incoming copy had seen the last change of a stored capture.
  auto saw_change = [&](const CaptureRevision& capture) {
    if (capture.writer == writer) return true;
    // When the copy has a revision, times are ignored: revision 6 has seen a change made in 6,
    // revision 5 has not.
    if (incoming.revision) return *incoming.revision >= capture.modified;
    return edited && *edited >= plus_stale_window(capture.modified_ms);
  };
  // Whether the incoming copy had seen a stored capture that it no longer holds (and so removed it).
  auto saw_addition = [&](const CaptureRevision& capture) {
    if (capture.writer == writer) return true;
    // Compares with `added`, not `modified`: a capture added in 3 and changed elsewhere in 5 still
    // counts as removed by a copy of revision 4 that lacks it.
    if (incoming.revision) return capture.added <= *incoming.revision;
    return edited && plus_stale_window(capture.added_ms) <= *edited;
  };

  const std::optional<CaptureTexts> stored_cut = capture_texts(stored);
  const std::optional<CaptureTexts> incoming_cut = capture_texts(incoming);
  if (!stored_cut || !incoming_cut) {
    // Without valid offsets the captures cannot be told apart: one copy wins whole.
    bool stale = !stored_cut && incoming.capture_session_starts.size() < stored.capture_session_starts.size();
    for (std::size_t j = 0; !stale && j < stored.capture_session_starts.size(); ++j) {
      stale = !saw_change(revision_of(stored, j));
    }
    if (stale) {
      std::fprintf(stderr, "%s\n", std::string(kStaleUpdateIgnored).c_str());
      std::fflush(stderr);
      return stored;
    }
    StoredSession result = incoming;
    take_account_fields(result, stored, incoming);
    result.revision = revision;
    // Without pairing, no earlier entry can be assigned to a capture, so all of them restart as
    // added in this revision.
    result.capture_session_revisions.assign(incoming.capture_session_starts.size(), fresh);
    return result;
  }

  const std::vector<std::optional<std::size_t>> matches = match_captures(stored, incoming);
  std::vector<Piece> pieces;
  // Grows in step with `pieces`: entry k describes the capture that piece k supplies.
  std::vector<CaptureRevision> revisions;
  std::vector<bool> matched(stored.capture_session_starts.size(), false);
  bool any_stored = false;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (!matches[i]) {
      pieces.push_back({false, i});
      revisions.push_back(fresh);
      continue;
    }
    const std::size_t j = *matches[i];
    matched[j] = true;
    const CaptureRevision before = revision_of(stored, j);
    if (capture_content(incoming, incoming_cut->captures[i], i) ==
        capture_content(stored, stored_cut->captures[j], j)) {
      pieces.push_back({false, i});
      // Keeping the old entry means that resending an unchanged capture does not make other
      // windows' copies of it stale.
      revisions.push_back(before);
    } else if (saw_change(before)) {
      pieces.push_back({false, i});
      // The capture keeps its origin and gets a new last change, so a copy that knew of its
      // addition can still remove it.
      revisions.push_back({before.added, before.added_ms, revision, now_ms, writer});
    } else {
      // The stored version takes the place the capture has in the incoming order.
      pieces.push_back({true, j});
      revisions.push_back(before);
      any_stored = true;
    }
  }
  for (std::size_t j = 0; j < matched.size(); ++j) {
    if (matched[j]) continue;
    const CaptureRevision capture = revision_of(stored, j);
    // The window knew this capture and left it out, so it is a deletion. The others go after all
    // incoming captures, in stored order.
    if (saw_addition(capture)) continue;
    pieces.push_back({true, j});
    revisions.push_back(capture);
    any_stored = true;
  }

  StoredSession result = incoming;
  take_account_fields(result, stored, incoming);
  result.revision = revision;
  result.capture_session_revisions = std::move(revisions);
  // Here the pieces are exactly the incoming captures in order, so the incoming text, starts and
  // lists already fit the revisions.
  if (!any_stored) return result;

  // Rebuild the text from the pieces. Pieces that followed each other in one copy stay joined as
  // they were; elsewhere a blank line separates two captures.
  std::string text(incoming_cut->prefix);
  // Starts are in UTF-16 units while `text` grows in bytes, so the unit count is kept alongside,
  // beginning after the incoming prefix.
  std::uint64_t units = text::utf16_length(text);
  std::vector<std::uint64_t> starts;
  starts.reserve(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    const std::string_view capture =
        piece.stored ? stored_cut->captures[piece.index] : incoming_cut->captures[piece.index];
    // For pieces incoming 0, incoming 1, stored 2, the second continues the first, and the third
    // may need a separator.
    const bool continues = k > 0 && pieces[k - 1].stored == piece.stored && pieces[k - 1].index + 1 == piece.index;
    if (k > 0 && !continues && !capture.empty() && !text.empty() && !ends_with(text, "\n\n")) {
      // A text that already ends in one newline needs just one more to make the blank line.
      const std::string_view separator = text.back() == '\n' ? "\n" : "\n\n";
      text += separator;
      // Newlines are one byte and one UTF-16 unit each, so the byte size serves as the unit count.
      units += separator.size();
    }
    // Recorded after the separator, which thus belongs to the capture before: with no prefix, "ab"
    // followed by a two-newline separator puts the next start at 4.
    starts.push_back(units);
    text += capture;
    units += text::utf16_length(capture);
  }
  result.text = std::move(text);
  result.capture_session_starts = std::move(starts);
  // Each list is drawn from the same pieces, so entry k stays with start k. A per-capture list
  // left out here would keep the incoming order and length and no longer line up.
  result.capture_session_durations_ms = pick(&StoredSession::capture_session_durations_ms, stored, incoming, pieces);
  result.capture_session_recording_ids = pick(&StoredSession::capture_session_recording_ids, stored, incoming, pieces);
  result.capture_session_response_timestamps =
      pick(&StoredSession::capture_session_response_timestamps, stored, incoming, pieces);
  result.capture_session_questions = pick(&StoredSession::capture_session_questions, stored, incoming, pieces);
  result.capture_session_quizzes = pick(&StoredSession::capture_session_quizzes, stored, incoming, pieces);
  result.capture_session_kinds = pick(&StoredSession::capture_session_kinds, stored, incoming, pieces);
  result.capture_session_sources = pick(&StoredSession::capture_session_sources, stored, incoming, pieces);
  result.capture_session_timestamps = pick(&StoredSession::capture_session_timestamps, stored, incoming, pieces);
  // Compared as text, which gives the later time when both are written in the same format and
  // offset.
  result.updated_at = std::max(incoming.updated_at, stored.updated_at);
  return result;
}

}  // namespace kestro::storage
