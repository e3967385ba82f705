// The text blocks that stand in for a capture when chosen questions are answered again: one block
// per question covering the whole image, fully confident.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace kestro::capture_answers {

inline constexpr std::string_view kInvalidRegenerationQuestions = "INVALID_REGENERATION_QUESTIONS";

// The compact JSON array of the blocks, each question's text kept as it is; kInvalidRegenerationQuestions
// for no questions or a blank one.
Result<std::string> regeneration_ocr(const std::vector<std::string>& questions);

}  // namespace kestro::capture_answers
