// Free-form JSON: the value type, the strict reader, the two text writers and equality.
//
// `Value` keeps object members in insertion order. The reader is stricter than the library's own
// parser: duplicate keys (unless the options keep the last value), text after the value,
// ill-formed UTF-8 and excessive nesting are refused, and its error texts name the problem and
// its position without quoting the input.
// The writers produce the compact and the pretty form byte for byte as the rest of the system
// expects them (see write_compact / write_pretty), either as one string or streamed to a Sink.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/core/result.h"

namespace kestro::json {

using Value = nlohmann::ordered_json;

// What a key given twice in one object does.
enum class RepeatedKeys {
  kRefuse,    // the text is refused
  kKeepLast,  // the member keeps its first position and the last value (generic readers of model replies)
};

struct ParseOptions {
  // Containers may nest this deep; one level more is refused.
  std::size_t max_depth = 128;
  RepeatedKeys repeated_keys = RepeatedKeys::kRefuse;
};

// Reads one JSON value that fills `text` (white space around it is allowed). Numbers keep their
// kind: non-negative integers are unsigned, negative integers signed, anything with a fraction or
// an exponent (and integers beyond 64 bits) floating point.
// Errors read "<problem> at line L column C" (1-based; the column counts bytes).
Result<Value> parse(std::string_view text, ParseOptions options = {});

// No white space at all. Floats in their shortest round-trip form ("1.0", "0.1", "1e16",
// "1.5e-7", "-0.0"), non-finite floats as null; strings escape only '"', '\\' and characters
// below U+0020 (short forms \b \t \n \f \r, others as \u00xx); everything else is written as is.
std::string write_compact(const Value& value);

// Two-space indentation, one member or element per line, ": " after keys, "[]" and "{}" for empty
// containers, no final line break.
std::string write_pretty(const Value& value);

// Where the streaming writers put their text, piece after piece, in order. A sink that returns an
// error ends the writing: the writer calls it no more and returns that error unchanged.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::string_view piece) = 0;
};

// The streaming writers gather small bits of text and hand them over in pieces of at least this
// many bytes (only the last piece may be shorter); a longer run of string content goes over as
// one piece, straight from the value, without being copied. So the text of a document is never
// held whole, and a refused piece is the last one a sink sees.
inline constexpr std::size_t kSinkPieceSize = 64 * 1024;

// The same texts as write_compact / write_pretty, streamed into `sink`.
Status write_compact_to(const Value& value, Sink& sink);
Status write_pretty_to(const Value& value, Sink& sink);

// Deep equality that ignores the order of object members and compares numbers by value across
// kinds (unsigned 5, signed 5 and 5.0 are equal; 2^53 + 1 and 2^53 as a float are not).
bool equal(const Value& a, const Value& b);

}  // namespace kestro::json
