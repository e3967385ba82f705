/*
 * Turns a cloud reply into a capture batch through a chain of checks, each of which ends the call
 * with its own error.
 */
#include "src/capture_answers/cloud_result.h"

#include <utility>

#include "base/text/unicode.h"
#include "src/ai_contract/answer_validation.h"

namespace kestro::capture_answers {

Result<ai::CaptureBatch> autopilot_cloud_result(std::string capture_id, std::optional<std::uint64_t> generation_ms,
                                                std::string_view result, ai::AnalysisSource source) {
  Result<ai::ModelCaptureBatch> answer = ai::read_model_capture_batch(result);
  if (!answer.ok()) return Err(std::string(kInvalidAiResult));
  KESTRO_TRY(ai::validate_capture_batch(*answer));
  if (text::is_blank(source.model)) return Err(std::string(kInvalidActionSource));
  // The answer and source are moved only here, after the checks that still read them.
  return ai::capture_batch(std::move(answer).value(), std::move(source), std::move(capture_id), generation_ms);
}

}  // namespace kestro::capture_answers
