/*
 * Turns a byte stream, cut into pieces at any point, into server-sent events. feed() hands a piece
 * to read_lines(), which splits it at line ends, lets take() collect the bytes in line_ and passes
 * each finished line to process_line(); a blank line leads to dispatch(), which appends the event.
 * Decoder state, the partial line and the CR flag are members, so they carry over to the next
 * piece. A UTF-8 failure is kept in failure_ and returned again by later calls.
 */
#include "base/http/sse_parser.h"

#include <limits>

namespace kestro::http {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap: at 1844674407370955161 a digit 5 still
    // fits and gives the 64-bit maximum, while a digit 6 makes the right side 1844674407370955160
    // and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Status SseParser::check_utf8(std::string_view bytes, std::uint64_t offset) {
  // The decoder of the Encoding Standard: it rejects overlong forms, surrogates and code points
  // above U+10FFFF at the first byte that cannot continue a valid sequence.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const std::uint64_t at = offset + i;
    // Zero means the next byte starts a character; otherwise this counts the continuation bytes
    // still due, possibly from an earlier piece.
    if (utf8_needed_ == 0) {
      if (byte <= 0x7F) continue;
      if (byte >= 0xC2 && byte <= 0xDF) {
        utf8_needed_ = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) utf8_lower_ = 0xA0;
        if (byte == 0xED) utf8_upper_ = 0x9F;
        utf8_needed_ = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) utf8_lower_ = 0x90;
        if (byte == 0xF4) utf8_upper_ = 0x8F;
        utf8_needed_ = 3;
      } else {
        failure_ = "UTF8 error: invalid byte at offset " + std::to_string(at);
        return Err(*failure_);
      }
      continue;
    }
    if (byte < utf8_lower_ || byte > utf8_upper_) {
      failure_ = "UTF8 error: invalid byte at offset " + std::to_string(at);
      return Err(*failure_);
    }
    // A bound narrowed by the lead byte holds for the first continuation byte only: after E0 the
    // second byte must be A0 to BF, the third may be 80 to BF.
    utf8_lower_ = 0x80;
    utf8_upper_ = 0xBF;
    --utf8_needed_;
  }
  return {};
}

SseParser::LineKind SseParser::line_kind() const {
  std::string_view rest = line_;
  if (first_line_) {
    // A first line holding only EF or EF BB may still grow into the mark, so its kind stays open.
    if (rest.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(rest)) return LineKind::kUndecided;
    if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  }
  if (rest.empty()) return LineKind::kUndecided;
  return rest.front() == ':' ? LineKind::kComment : LineKind::kField;
}

Status SseParser::take(std::string_view bytes, std::uint64_t offset) {
  // Until its first character (after the byte-order mark of the first line) tells whether the
  // line is a comment, its bytes wait unchecked: at most the mark and that character.
  while (!bytes.empty() && line_kind_ == LineKind::kUndecided) {
    if (line_.empty()) line_offset_ = offset;
    line_.push_back(bytes.front());
    bytes.remove_prefix(1);
    ++offset;
    line_kind_ = line_kind();
    // The held bytes may have come in earlier pieces, so they are checked from line_offset_, not
    // from the current offset.
    if (line_kind_ != LineKind::kUndecided) KESTRO_TRY(check_utf8(line_, line_offset_));
  }
  // The rest of a comment is neither checked nor kept.
  if (bytes.empty() || line_kind_ == LineKind::kComment) return {};
  KESTRO_TRY(check_utf8(bytes, offset));
  line_.append(bytes);
  return {};
}

Status SseParser::settle_line() {
  // Covers a first line that is just the mark or a part of it. A part leaves the decoder waiting,
  // so the line end or finish() then reports the failure.
  if (line_kind_ == LineKind::kUndecided && !line_.empty()) return check_utf8(line_, line_offset_);
  return {};
}

Status SseParser::feed(std::string_view bytes, std::vector<SseEvent>& events) {
  if (failure_) return Err(*failure_);
  const std::size_t delivered = events.size();
  Status read = read_lines(bytes, events);
  // Advanced only after read_lines(), which adds offset_ to positions within this piece.
  offset_ += bytes.size();
  // Removes only what this call appended; events the caller already had in the vector stay.
  if (!read.ok()) events.erase(events.begin() + static_cast<std::ptrdiff_t>(delivered), events.end());
  return read;
}

Status SseParser::read_lines(std::string_view bytes, std::vector<SseEvent>& events) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    // The CR has already ended its line. Without this skip the LF of a CRLF would count as a blank
    // line and dispatch the event too early.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[start] == '\n') {
        ++start;
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n", start);
    KESTRO_TRY(take(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                    offset_ + start));
    // The unfinished line stays in line_ and goes on with the next piece.
    if (end == std::string_view::npos) break;
    // A line end cannot continue a UTF-8 sequence left open before it.
    KESTRO_TRY(settle_line());
    KESTRO_TRY(check_utf8(bytes.substr(end, 1), offset_ + end));
    after_cr_ = bytes[end] == '\r';
    process_line(line_, events);
    line_.clear();
    line_kind_ = LineKind::kUndecided;
    start = end + 1;
  }
  return {};
}

Status SseParser::finish() {
  if (failure_) return Err(*failure_);
  KESTRO_TRY(settle_line());
  if (utf8_needed_ != 0) {
    failure_ = "UTF8 error: the stream ends inside a UTF-8 sequence";
    return Err(*failure_);
  }
  // An unterminated line and an event without its blank line are dropped, with the id it set.
  line_.clear();
  line_kind_ = LineKind::kUndecided;
  event_type_.clear();
  data_.clear();
  data_lines_ = 0;
  event_id_.reset();
  id_buffer_ = last_event_id_;
  return {};
}

void SseParser::process_line(std::string_view line, std::vector<SseEvent>& events) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    dispatch(events);
    return;
  }
  if (line.front() == ':') return;

  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one space goes: "data:  x" with two spaces yields " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "event") {
    event_type_.assign(value);
  } else if (field == "data") {
    // Counting lines instead of testing data_ for emptiness lets a lone "data" line dispatch an
    // event with empty data, and two of them give a single line feed.
    if (data_lines_ > 0) data_ += '\n';
    data_.append(value);
    ++data_lines_;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) {
      // event_id_ belongs to this event alone, while id_buffer_ outlives it and serves later
      // events.
      event_id_.emplace(value);
      id_buffer_.emplace(value);
    }
  } else if (field == "retry") {
    if (all_digits(value)) {
      // A number too large for 64 bits leaves the earlier retry_ in place.
      if (auto parsed = parse_decimal(value)) retry_ = parsed;
    }
  }
}

void SseParser::dispatch(std::vector<SseEvent>& events) {
  // Every blank line makes the id in force the last event id, whether or not an event follows.
  last_event_id_ = id_buffer_;
  if (data_lines_ > 0) {
    SseEvent event;
    if (!event_type_.empty()) event.event = std::move(event_type_);
    event.data = std::move(data_);
    event.id = std::move(event_id_);
    events.push_back(std::move(event));
  }
  // Also runs when no event was pushed, so an event name without data does not leak into the next
  // event. Moved-from strings have no guaranteed content, and a moved-from optional still counts
  // as set, hence the explicit resets.
  event_type_.clear();
  data_.clear();
  data_lines_ = 0;
  event_id_.reset();
}

}  // namespace kestro::http
