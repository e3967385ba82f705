/*
 * Looks up header fields by a linear scan; find_header() builds on find_field() and copies the
 * value, so its result does not depend on the list.
 */
#include "base/http/headers.h"

#include "base/text/ascii.h"

namespace kestro::http {

const Header* find_field(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (text::ascii_iequals(header.name, name)) return &header;
  }
  return nullptr;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  const Header* field = find_field(headers, name);
  if (field == nullptr) return std::nullopt;
  return field->value;
}

}  // namespace kestro::http
