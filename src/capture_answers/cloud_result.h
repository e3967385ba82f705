// The gate between the cloud's reply to a capture and the answer the workspace shows and stores:
// the reply of a finished cloud action of kind "screen" is read strictly as the model's answer,
// checked against the answer rules, and, with a source that names a model, becomes a CaptureBatch.
// Nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "src/ai_contract/capture_answer.h"
#include "src/cloud_actions/errors.h"

namespace kestro::capture_answers {

using cloud_actions::kInvalidAiResult;
inline constexpr std::string_view kInvalidActionSource = "INVALID_ACTION_SOURCE";

// `autopilot_cloud_result`. In order: a reply that is not exactly a model answer is
// INVALID_AI_RESULT (the reader's detail is dropped), one that breaks an answer rule gets the
// rule's message, and a source whose model is blank is INVALID_ACTION_SOURCE. The capture id is
// taken as given.
Result<ai::CaptureBatch> autopilot_cloud_result(std::string capture_id, std::optional<std::uint64_t> generation_ms,
                                                std::string_view result, ai::AnalysisSource source);

}  // namespace kestro::capture_answers
