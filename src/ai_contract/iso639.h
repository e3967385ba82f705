// The ISO 639-1 languages: each two-letter code with its ISO 639-3 code and its English reference
// name, taken from iso-codes when the program is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::ai {

struct Iso639Language {
  std::string_view code1;
  std::string_view code3;
  std::string_view english_name;
};

// The language of a two-letter code, compared exactly: "en" is English, "EN" is nothing.
std::optional<Iso639Language> iso639_language(std::string_view code1);

// The ISO 639-1 language whose ISO 639-3 code this is.
std::optional<Iso639Language> iso639_language_by_code3(std::string_view code3);

// A language string's code: everything before its first "-" or "_" ("pt" for "pt_BR").
std::string_view language_code_of(std::string_view language);

// "{name} (ISO 639-1 code: {code})": the phrase by which prompts and the output-language check
// name the language answers must be written in. The name is the table's, or the whole given text
// when its code is not in the table.
std::string output_language_contract(std::string_view language);

}  // namespace kestro::ai
