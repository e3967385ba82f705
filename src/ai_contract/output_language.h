// The check that an answer's prose is written in the language the project asks for. Questions keep
// the language of the screen and code keeps its identifiers, so only the generated prose outside
// code is weighed, and Latin identifiers inside an otherwise Japanese or Russian answer are
// tolerated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "src/ai_contract/capture_answer.h"

namespace kestro::ai {

// A script and language detector. Languages are named by their ISO 639-3 code ("eng", "jpn";
// Mandarin Chinese is "cmn"), scripts by their Unicode long name ("Latin", "Han", "Hiragana").
class LanguageDetector {
 public:
  struct Detection {
    std::string language;
    std::string script;
    // Between 0 and 1.
    double confidence = 0;
  };

  virtual ~LanguageDetector() = default;
  virtual std::optional<Detection> detect(std::string_view text) const = 0;
  virtual std::optional<std::string> detect_script(std::string_view text) const = 0;
  // Every script the detector knows, and the languages written in one.
  virtual std::vector<std::string> scripts() const = 0;
  virtual std::vector<std::string> languages_of_script(std::string_view script) const = 0;
  virtual std::string english_name(std::string_view language) const = 0;
  virtual std::optional<std::string> language_of_iso639_3(std::string_view code) const = 0;
};

inline constexpr std::string_view kMandarinChinese = "cmn";

// The text without fenced code blocks, with every inline code span replaced by one space.
std::string prose_without_code(std::string_view text);

// Succeeds when the answer's note title, summary, task titles and answers are in the output
// language (an ISO 639-1 code with an optional "-" or "_" region), or when the check cannot tell;
// otherwise fails with "generated prose is {detected} but the authoritative output language is
// {contract}". Pure: changes nothing and may run on any thread.
Status validate_capture_output_language(std::string_view output_language, const ModelCaptureBatch& answer,
                                        const LanguageDetector& detector);

}  // namespace kestro::ai
