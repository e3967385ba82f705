/*
 * Looks up languages in a table compiled into the program and words the phrase that names an
 * output language.
 */
#include "src/ai_contract/iso639.h"

#include <algorithm>
#include <array>

namespace kestro::ai {
namespace {

constexpr Iso639Language kLanguages[] = {
#include "src/ai_contract/iso639_table.inc"
};

}  // namespace

std::optional<Iso639Language> iso639_language(std::string_view code1) {
  // A binary search: the table's rows must stay sorted by code1 or existing codes will be missed.
  const auto* found = std::lower_bound(std::begin(kLanguages), std::end(kLanguages), code1,
                                       [](const Iso639Language& row, std::string_view key) { return row.code1 < key; });
  if (found == std::end(kLanguages) || found->code1 != code1) return std::nullopt;
  return *found;
}

std::optional<Iso639Language> iso639_language_by_code3(std::string_view code3) {
  const auto* found = std::find_if(std::begin(kLanguages), std::end(kLanguages),
                                   [&](const Iso639Language& row) { return row.code3 == code3; });
  if (found == std::end(kLanguages)) return std::nullopt;
  return *found;
}

std::string_view language_code_of(std::string_view language) {
  // A missing separator gives npos, the largest value, so min picks the other one; with neither
  // present the whole string is kept.
  return language.substr(0, std::min(language.find('-'), language.find('_')));
}

std::string output_language_contract(std::string_view language) {
  const std::string_view code = language_code_of(language);
  const auto known = iso639_language(code);
  // An unknown "xx-YY" gives "xx-YY (ISO 639-1 code: xx)".
  std::string out(known ? known->english_name : language);
  out += " (ISO 639-1 code: ";
  out += code;
  out += ')';
  return out;
}

}  // namespace kestro::ai
