// The rules a capture answer must satisfy beyond its strict reading, the own-key reading of a
// provider's reply, and the shape check of the prose-finalization pass. All pure.
#pragma once

#include <string_view>

#include "base/core/result.h"
#include "src/ai_contract/ai_provider.h"
#include "src/ai_contract/capture_answer.h"

namespace kestro::ai {

inline constexpr std::string_view kInvalidQuizSelection = "INVALID_QUIZ_SELECTION";

// Success, or the message of the first rule the answer breaks ("noteTitle is empty",
// "status ok requires at least one task", "task 2 has an empty title", ...).
Status validate_capture_batch(const ModelCaptureBatch& answer);

// The own-key road: the reply read as one generic JSON value (a repeated key keeps its last
// value), then as a ModelCaptureBatch, then validated; each failure worded with the provider's
// label.
Result<ModelCaptureBatch> parse_capture_batch(AiProvider provider, std::string_view text);

// Whether the finalized prose keeps the validated answer's shape: a summary, the same tasks by
// position with the same ids and kinds, titles, and answers where the validated answer had one.
bool capture_humanizer_shape_matches(const HumanizerCapturePayload& validated,
                                     const HumanizerCapturePayload& finalized);

}  // namespace kestro::ai
