// Every prompt text the own-key engine sends to a vendor: the session system prompt, the capture
// system prompt with its solver rules, answer rules, JSON contract and output language, the final
// answer rules (length, and the interview answer contract), the capture user message and the
// message of the validation retry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/ai_contract/capture_answer.h"
#include "src/context/context_modes.h"
#include "src/context/project_context.h"

namespace kestro::capture_answers {

struct AutopilotProfile;

// The system prompt of a prepared session: role, workspace preferences, the project output
// language and the user's instructions.
std::string initialization_prompt(const AutopilotProfile& profile, std::string_view instructions,
                                  std::string_view output_language);

// The capture system prompt over the project answer context. With `include_schema` the capture
// schema itself is quoted; otherwise a written description of the JSON object.
std::string capture_solver_system_prompt(std::string_view base_prompt, std::string_view output_language,
                                         bool include_schema);

// The response-length paragraph and, in interview mode, the interview answer contract.
std::string with_final_answer_rules(std::string system_prompt, context::ResponseLength length,
                                    context::ContextMode mode);

std::string capture_prompt_with_history(std::string_view ocr_blocks_json, bool full_screen,
                                        const std::vector<ai::SessionHistoryTurn>& history, bool screenshot_attached,
                                        std::string_view output_language);

std::string capture_retry_prompt(std::string_view user_message, std::string_view validation_error);

// The interview answer contract, decoded once from the literal the program carries.
const std::string& evidence_contract();

}  // namespace kestro::capture_answers
