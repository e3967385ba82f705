// Feeds a server-sent-events stream to the reader three ways: whole, cut where the input says,
// and one byte at a time. The network may cut a stream anywhere, so all three must read the same
// events, last id and retry time, and fail the same way. The stream's UTF-8 check is compared
// with the kit's own decoder: the reader fails exactly when the stream outside its comment lines
// is not UTF-8, at the byte the decoder finds wrong.
//
// Input: one byte whose low four bits are a count N, then N piece lengths (one byte each, used in
// turn until the stream is used up; 0 feeds an empty piece), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/sse_parser.h"
#include "base/text/utf8.h"

namespace {

using kestro::http::SseEvent;
using kestro::http::SseParser;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sse_parser_fuzz: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  std::vector<SseEvent> events;
  std::optional<std::string> error;
  bool failed_at_finish = false;
  std::optional<std::string> last_event_id;
  std::optional<std::uint64_t> retry;
};

Outcome read(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  Outcome outcome;
  for (std::string_view piece : pieces) {
    const std::size_t before = outcome.events.size();
    auto fed = parser.feed(piece, outcome.events);
    if (!fed.ok()) {
      check(outcome.events.size() == before, "a failing piece delivered events");
      outcome.error = fed.error();
      // Once failed, the reader stays failed with the same text.
      std::vector<SseEvent> more;
      auto again = parser.feed("data: x\n\n", more);
      check(!again.ok() && again.error() == *outcome.error && more.empty(), "a failed reader recovered");
      auto finished = parser.finish();
      check(!finished.ok() && finished.error() == *outcome.error, "a failed reader finished");
      break;
    }
  }
  if (!outcome.error) {
    auto finished = parser.finish();
    if (!finished.ok()) {
      outcome.error = finished.error();
      outcome.failed_at_finish = true;
    }
  }
  outcome.last_event_id = parser.last_event_id();
  outcome.retry = parser.retry();
  return outcome;
}

bool is_prefix(const std::vector<SseEvent>& shorter, const std::vector<SseEvent>& longer) {
  if (shorter.size() > longer.size()) return false;
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    if (!(shorter[i] == longer[i])) return false;
  }
  return true;
}

// Where the comment that starts at `pos`, a line start, ends (its line end or the end of the
// stream); `pos` itself when the line is no comment. The first line's byte-order mark comes before
// its ":".
std::size_t past_comment(std::string_view stream, std::size_t pos) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::size_t at = pos;
  if (pos == 0 && stream.starts_with(kByteOrderMark)) at += kByteOrderMark.size();
  if (at >= stream.size() || stream[at] != ':') return pos;
  const std::size_t end = stream.find_first_of("\r\n", at);
  return end == std::string_view::npos ? stream.size() : end;
}

// The reader's error for `stream` as the kit's decoder predicts it, or nullopt for UTF-8. Comment
// lines are not decoded: every reader discards them.
std::optional<std::string> expected_error(std::string_view stream, bool* at_finish) {
  std::size_t pos = 0;
  bool line_start = true;
  while (pos < stream.size()) {
    if (line_start) {
      line_start = false;
      pos = past_comment(stream, pos);
      if (pos >= stream.size()) break;
    }
    const auto step = kestro::text::decode_utf8_at(stream, pos);
    if (step.valid) {
      line_start = stream[pos] == '\r' || stream[pos] == '\n';
      pos += step.length;
      continue;
    }
    if (step.incomplete) {
      *at_finish = true;
      return std::string("UTF8 error: the stream ends inside a UTF-8 sequence");
    }
    // A byte that starts no sequence is itself the wrong byte; otherwise it is the first byte
    // after the maximal invalid subpart, the one that could not continue it.
    const auto lead = static_cast<unsigned char>(stream[pos]);
    const bool starts_sequence = lead >= 0xC2 && lead <= 0xF4;
    const std::size_t at = pos + (starts_sequence ? step.length : 0);
    return "UTF8 error: invalid byte at offset " + std::to_string(at);
  }
  return std::nullopt;
}

void check_event_shape(const std::vector<SseEvent>& events) {
  for (const SseEvent& event : events) {
    check(!event.event.empty(), "an event without a name");
    check(event.event.find_first_of("\r\n") == std::string::npos, "a line end in an event name");
    check(event.data.find('\r') == std::string::npos, "a carriage return in event data");
    if (event.id) {
      check(event.id->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
            "a line end or NUL in an event id");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] & 0x0F;
  if (size < 1 + count) return 0;
  const std::uint8_t* lengths = data + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

  // The piece lengths in turn; without a non-zero one, the stream goes as one piece.
  std::vector<std::string_view> cut;
  bool progress = false;
  for (std::size_t i = 0; i < count; ++i) progress = progress || lengths[i] != 0;
  if (!progress) {
    for (std::size_t i = 0; i < count; ++i) cut.push_back(stream.substr(0, 0));
    cut.push_back(stream);
  } else {
    for (std::size_t i = 0, at = 0; at < stream.size(); ++i) {
      cut.push_back(stream.substr(at, lengths[i % count]));
      at += cut.back().size();
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));

  const Outcome whole = read({stream});
  const Outcome pieces = read(cut);
  const Outcome single = read(bytes);

  bool at_finish = false;
  const std::optional<std::string> expected = expected_error(stream, &at_finish);
  check(whole.error == expected, "the reader's UTF-8 verdict differs from the decoder's");
  check(pieces.error == whole.error && single.error == whole.error, "chunking changed the error");
  check(pieces.failed_at_finish == whole.failed_at_finish &&
            single.failed_at_finish == whole.failed_at_finish,
        "chunking changed where the stream failed");

  check_event_shape(single.events);
  if (!whole.error || whole.failed_at_finish) {
    check(pieces.events == whole.events, "cut pieces read other events than the whole stream");
    check(single.events == whole.events, "single bytes read other events than the whole stream");
    check(pieces.last_event_id == whole.last_event_id && single.last_event_id == whole.last_event_id,
          "chunking changed the last event id");
    check(pieces.retry == whole.retry && single.retry == whole.retry, "chunking changed the retry time");
  } else {
    // The piece with the wrong byte delivers nothing: the whole stream reads no event, cut pieces
    // the events of the pieces before it, single bytes every event completed before the wrong byte.
    check(whole.events.empty(), "a stream that is not UTF-8 delivered events when fed whole");
    check(is_prefix(pieces.events, single.events), "cut pieces read events that single bytes did not");
  }
  return 0;
}
