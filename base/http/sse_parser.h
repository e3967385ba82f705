// Reader of the server-sent-events stream format (text/event-stream).
//
// Fed the body in whatever pieces the network delivers, it yields each event once its closing
// blank line has arrived:
//   - lines end in CR, LF or CRLF, also when a CRLF is split between two pieces;
//   - one leading UTF-8 byte-order mark is skipped; every line but a comment must be valid UTF-8
//     (a comment is discarded unread: whatever bytes it holds, it fails nothing);
//   - lines starting with ":" are comments; a line without ":" is a field with an empty value;
//     one space after the ":" is not part of the value;
//   - "event" names the event ("message" when absent or empty), "data" lines are joined with
//     line feeds, "id" sets the id in force (ignored when it contains NUL), "retry" sets the
//     reconnection time (ignored unless it is all ASCII digits), other fields are ignored;
//   - a blank line dispatches the event, and the id in force becomes the last event id, also
//     when the event is dropped for having no "data" line;
//   - at the end of the stream an event without its closing blank line is dropped, with the id
//     it set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace kestro::http {

struct SseEvent {
  std::string event = "message";
  std::string data;
  // The "id" given in this event's own lines, if any (last_event_id() keeps the stream's).
  std::optional<std::string> id;

  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  // Appends the events completed by `bytes` to `events`. Fails with "UTF8 error: " and a detail
  // when a line other than a comment stops being valid UTF-8; the events of that piece are not
  // delivered, and every later call fails the same way.
  Status feed(std::string_view bytes, std::vector<SseEvent>& events);

  // The end of the stream. Fails when it ends inside a UTF-8 sequence (other than in a comment).
  Status finish();

  // The id in force when the last blank line came, which stays until another blank line comes
  // after an "id" line. Nothing until an id was dispatched.
  const std::optional<std::string>& last_event_id() const { return last_event_id_; }
  // The last reconnection time, in milliseconds, that the stream set.
  std::optional<std::uint64_t> retry() const { return retry_; }

 private:
  enum class LineKind { kUndecided, kComment, kField };

  // Checks `bytes`, found at stream offset `offset`, continuing the decoder's state.
  Status check_utf8(std::string_view bytes, std::uint64_t offset);
  Status read_lines(std::string_view bytes, std::vector<SseEvent>& events);
  // Adds bytes of the current line (found at `offset`); a comment's are dropped unchecked.
  Status take(std::string_view bytes, std::uint64_t offset);
  // Checks the bytes of a line whose kind was still open when it ended.
  Status settle_line();
  LineKind line_kind() const;
  void process_line(std::string_view line, std::vector<SseEvent>& events);
  void dispatch(std::vector<SseEvent>& events);

  // UTF-8 decoder state across pieces.
  int utf8_needed_ = 0;
  unsigned char utf8_lower_ = 0x80;
  unsigned char utf8_upper_ = 0xBF;
  std::uint64_t offset_ = 0;
  std::optional<std::string> failure_;

  std::string line_;
  LineKind line_kind_ = LineKind::kUndecided;
  std::uint64_t line_offset_ = 0;
  bool after_cr_ = false;
  bool first_line_ = true;

  std::string event_type_;
  std::string data_;
  std::size_t data_lines_ = 0;
  // The id of this event's own lines; the id in force (the standard's last event ID buffer); the
  // id in force at the last blank line.
  std::optional<std::string> event_id_;
  std::optional<std::string> id_buffer_;
  std::optional<std::string> last_event_id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace kestro::http
