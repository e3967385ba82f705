/*
 * Builds, from plain questions, the JSON that recognized text blocks would give, and refuses the
 * whole list at its first blank question, so no partial result comes out.
 */
#include "src/capture_answers/regeneration_ocr.h"

#include "base/text/unicode.h"
#include "src/capture_answers/capture_types.h"

namespace kestro::capture_answers {

Result<std::string> regeneration_ocr(const std::vector<std::string>& questions) {
  if (questions.empty()) return Err(std::string(kInvalidRegenerationQuestions));
  std::vector<OcrBlock> blocks;
  blocks.reserve(questions.size());
  for (const std::string& question : questions) {
    if (text::is_blank(question)) return Err(std::string(kInvalidRegenerationQuestions));
    // The blocks share one box, so only their place in the array tells them apart.
    blocks.push_back(OcrBlock{question, 1.0, OcrBox{0.0, 0.0, 1.0, 1.0}});
  }
  return json::to_compact(blocks);
}

}  // namespace kestro::capture_answers
