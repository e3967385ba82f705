// The input of a capture answer on the account's cloud road: one compact JSON text with the
// recognized screen text, the project's answer settings, the job block, excerpts of the project's
// documents and the latest turns of the session, in this key order:
//
//   {"ocr":[...],"output_language":"en","response_length":"balanced","mode":"interview",
//    "custom_instructions":"","job_context":"","project_materials":[...],"previous_suggestions":[...]}
//
// `autopilot_cloud_input` builds it for the pending capture and consumes that capture;
// `autopilot_regeneration_input` builds it for questions the user chose to have answered again.
// The front end sends the text as a cloud action of kind "screen".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/value.h"
#include "src/ai_contract/capture_answer.h"
#include "src/capture_answers/autopilot_context.h"
#include "src/capture_answers/regeneration_ocr.h"
#include "src/context/project_context.h"
#include "src/documents/material_retrieval.h"

namespace kestro::capture_answers {

inline constexpr std::string_view kCaptureNotAvailable = "CAPTURE_NOT_AVAILABLE";
inline constexpr std::string_view kCloudCaptureMismatch = "CAPTURE_MISMATCH";

// What one input is made of besides the context's own settings.
struct CloudInputParts {
  // The block array, as a JSON value.
  json::Value ocr;
  // The question the job block picks its excerpts for: the block array's compact JSON text.
  std::string job_question;
  // What the document excerpts are chosen by.
  std::string retrieval_query;
  std::string output_language;
};

// The compact input text of `parts` over `context` and its loaded `documents`.
std::string cloud_input_text(const CloudInputParts& parts, const context::ProjectContext& context,
                             const std::vector<documents::SharedDocument>& documents,
                             const std::vector<ai::SessionHistoryTurn>& history);

// The parts of the pending capture's `blocks`.
CloudInputParts capture_input_parts(const std::vector<OcrBlock>& blocks, std::string output_language);

asio::awaitable<Result<std::string>> autopilot_cloud_input(AutopilotContext context, std::string capture_id,
                                                           std::string project_id,
                                                           std::vector<ai::SessionHistoryTurn> history);

asio::awaitable<Result<std::string>> autopilot_regeneration_input(AutopilotContext context, std::string project_id,
                                                                  std::vector<std::string> questions,
                                                                  std::vector<ai::SessionHistoryTurn> history);

}  // namespace kestro::capture_answers
