// Outcome of a record read as one text, for tables of cases: "ok" or the reader's error.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace kestro::storage::testing {

template <class T>
std::string read_outcome(std::string_view text) {
  auto result = json::from_text<T>(text);
  return result.ok() ? "ok" : result.error();
}

// The same through a parsed JSON value (no duplicate keys, no positions in errors).
template <class T>
std::string value_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok()) return "unparsable: " + value.error();
  auto result = json::from_value<T>(*value);
  return result.ok() ? "ok" : result.error();
}

// The reader's error without the " at line L column C" that text readers add.
inline std::string without_position(std::string error) {
  const auto at = error.rfind(" at line ");
  if (at != std::string::npos) error.erase(at);
  return error;
}

}  // namespace kestro::storage::testing
