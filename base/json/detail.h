// Internals shared by the record kit's templates and the JSON sources. Not part of the API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/core/result.h"
#include "base/json/value.h"

namespace kestro::json::detail {

// Appends the shortest text that reads back as `value` (finite), laid out as the writers want it.
void append_float(std::string& out, double value);

// Keys that the text reader found twice in one object. Used only by `from_text`: it reads with
// duplicates recorded (the first occurrence is kept) so that a record reader can name the field;
// the document is refused either way.
struct DuplicateKey {
  std::string key;
  std::size_t offset;  // byte offset of the second occurrence's opening quote
};

class DuplicateKeys {
 public:
  bool empty() const { return entries_.empty(); }
  // A repeated key of the object reached from the root by `path`: at each level the index of the
  // element, or of the member, in the order of the text.
  void add(std::vector<std::size_t> path, std::string key, std::size_t offset);
  // Finds the objects of the recorded paths in the finished document `root`. The reader does this
  // once it is done: while it builds the document, a member list that grows copies its members
  // (their keys are const, so they cannot be moved), and a nested object has its final address
  // only at the end.
  void resolve(const Value& root);
  // Duplicates found in `object`, in text order; empty when there are none.
  std::span<const std::size_t> in(const Value::object_t& object) const;
  const DuplicateKey& at(std::size_t index) const { return entries_[index]; }
  // The first duplicate of the whole text.
  const DuplicateKey& first() const { return entries_.front(); }

 private:
  std::vector<DuplicateKey> entries_;
  std::vector<std::vector<std::size_t>> paths_;  // one per entry
  std::unordered_map<const Value::object_t*, std::vector<std::size_t>> by_object_;
};

// The strict reader; with `duplicates` set, repeated keys are recorded instead of refused.
Result<Value> parse_text(std::string_view text, const ParseOptions& options,
                         DuplicateKeys* duplicates);

// One step of the way from the document's root to a refused value.
struct PathStep {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// What a refusal points at in the text: the value itself, a key of the object (unknown or
// repeated field), or the object as a whole (missing field).
enum class Anchor : std::uint8_t { value, key, object };

struct ReadError {
  std::string message;
  std::vector<PathStep> reversed_path;  // innermost step first; filled while unwinding
  Anchor anchor = Anchor::value;
  std::string key;                      // for Anchor::key
  std::size_t offset = std::string::npos;  // already known position in the text
};

// State of one record read. Readers return false after filling `error`; each container level
// adds its step to the path on the way out, so a successful read never builds a path.
class Reader {
 public:
  explicit Reader(const DuplicateKeys* duplicates) : duplicates(duplicates) {}

  bool fail(std::string message) {
    error.message = std::move(message);
    return false;
  }
  bool fail_object(std::string message) {
    error.anchor = Anchor::object;
    return fail(std::move(message));
  }
  bool fail_key(std::string message, std::string_view key) {
    error.anchor = Anchor::key;
    error.key = std::string(key);
    return fail(std::move(message));
  }
  bool fail_offset(std::string message, std::size_t offset) {
    error.offset = offset;
    return fail(std::move(message));
  }
  bool invalid_type(const Value& value, std::string_view expected);
  bool invalid_value(const Value& value, std::string_view expected);

  // Adds the step through which the failed value was reached; returns false.
  bool at(std::string_view key) {
    error.reversed_path.push_back(PathStep{std::string(key), 0, false});
    return false;
  }
  bool at(std::size_t index) {
    error.reversed_path.push_back(PathStep{{}, index, true});
    return false;
  }

  const DuplicateKeys* duplicates;
  ReadError error;
};

// The value as error texts show it: "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "string" (never its content), "sequence", "map".
std::string unexpected(const Value& value);

// "unknown field `x`, expected one of `a`, `b`" and its shorter forms.
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
// "unknown variant, expected `a` or `b`"; the given text is not repeated.
std::string unknown_variant(std::span<const std::string_view> expected);
// "<what> with N element(s)"
std::string with_elements(std::string_view what, std::size_t count);
// "invalid length N, expected <what>"
std::string invalid_length(std::size_t length, std::string_view expected);
// "struct variant Enum::Variant", the variant named by its JSON name with a capital first letter
// unless a display name is given.
std::string struct_variant(std::string_view enumeration, std::string_view json_name,
                           std::string_view display);

// "<path>: <message>" (just the message at the root).
std::string error_text(const ReadError& error);
// The same followed by " at line L column C" of the refused place in `text`.
std::string error_text(const ReadError& error, std::string_view text);
// "duplicate key at line L column C" for the first repeated key of `text`.
std::string duplicate_key_text(const DuplicateKeys& duplicates, std::string_view text);
// " at line L column C" for a byte offset.
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace kestro::json::detail
