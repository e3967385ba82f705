/*
 * Checks a whole transcript held in memory and converts its timestamps to and from RFC 3339 text.
 * Parsing first cuts off an unfinished last line, then requires a header of the expected version,
 * owner and session, and then accepts turns only in unbroken order; the first bad line fails the
 * whole read.
 */
#include "src/voice/transcripts/transcript_records.h"

#include <utility>

#include "base/json/json.h"
#include "src/voice/transcripts/transcript_errors.h"

namespace kestro::voice {

Result<time::Timestamp> Rfc3339Codec::read(const json::Value& value) {
  if (!value.is_string()) return Err(json::invalid_type(value, "an RFC 3339 date-time"));
  auto parsed = time::parse_rfc3339(value.get_ref<const std::string&>());
  if (!parsed) return Err(json::invalid_value(value, "an RFC 3339 date-time"));
  return *parsed;
}

json::Value Rfc3339Codec::write(const time::Timestamp& value) { return time::format_rfc3339(value); }

bool owned_by(const TranscriptHeader& header, const std::optional<codec::Uuid>& owner, const codec::Uuid& session_id) {
  // Both owners may be none: a transcript without an owner belongs only to a caller without one.
  return header.version == kTranscriptVersion && header.owner == owner && header.session_id == session_id;
}

Result<SavedTranscript> read_transcript_text(std::string_view bytes, const std::optional<codec::Uuid>& owner,
                                             const codec::Uuid& session_id) {
  namespace errors = transcript_errors;
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) return Err(std::string(errors::kIncompleteHeader));
  SavedTranscript saved;
  // For "a\nb\nc", the last line feed is at index 3 and the size is 5, so "c" is flagged as a
  // partial tail and left out.
  saved.partial_tail = last + 1 < bytes.size();
  std::string_view whole = bytes.substr(0, last + 1);
  std::vector<std::string_view> lines;
  while (!whole.empty()) {
    // Always found, because whole ends with a line feed.
    const std::size_t end = whole.find('\n');
    const std::string_view line = whole.substr(0, end + 1);
    whole.remove_prefix(end + 1);
    if (!line.empty() && line != "\n") lines.push_back(line);
  }
  if (lines.empty()) return Err(std::string(errors::kMissingHeader));
  auto header = json::from_text<TranscriptHeader>(lines.front());
  if (!header) return Err(std::string(errors::kInvalidHeader));
  if (!owned_by(*header, owner, session_id)) return Err(std::string(errors::kOwnershipMismatch));
  saved.header = std::move(header).value();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto turn = json::from_text<SpokenTurn>(lines[i]);
    if (!turn) return Err(std::string(errors::kCorrupt));
    // Blank lines are already gone, so they do not shift the count: after two turns the next must
    // have seq 3. A turn of zero length is allowed.
    if (turn->seq != saved.turns.size() + 1 || turn->end_ms < turn->start_ms) {
      return Err(std::string(errors::kInvalidSequence));
    }
    saved.turns.push_back(std::move(turn).value());
  }
  return saved;
}

}  // namespace kestro::voice
