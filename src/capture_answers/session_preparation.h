// Getting a project ready for capture answers. `autopilot_prepare` (live on the cloud road) loads
// the project's documents into the document cache ahead of the first answer and reports those
// whose stored files are gone. `prepare_session` builds the prepared session of an own-key answer:
// the built-in mode prompts of the platform (kept 300 s), the effective context, the provider, and
// the system prompt, kept for the next preparation of an unchanged scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "src/capture_answers/autopilot_context.h"
#include "src/capture_answers/autopilot_store.h"
#include "src/capture_answers/capture_profile.h"

namespace kestro::capture_answers {

// The built-in mode prompts are fetched again once they are this old.
inline constexpr std::chrono::seconds kModePromptLifetime{300};
inline constexpr std::string_view kModePromptsPath = "ai/prompts/modes";
// The byte budget of the document excerpts in an own-key answer's context.
inline constexpr std::size_t kAnswerExcerptBudget = 6000;

// The capture status with "missingMaterials" for `project_id`.
asio::awaitable<Result<AutopilotStatus>> autopilot_prepare(AutopilotContext context, std::string project_id);

asio::awaitable<Result<PreparedSession>> prepare_session(AutopilotContext context, std::string project_id);

// The own-key provider, resolved on a blocking worker.
asio::awaitable<Result<ai::ResolvedAiProvider>> active_provider_configuration(AutopilotContext context);

// Blocking. The lead, the job block and the document excerpts that best match `query`, for one
// own-key answer; the documents come through `cache`.
Result<std::string> project_answer_context(const context::ResolvedProjectContext& resolved, std::string_view query,
                                           std::string_view lead, documents::MaterialCache& cache);

// The kept preparation when it was built for this scope and mode prompt. The caller holds the
// runtime lock.
std::optional<PreparedSession> cached_preparation(const AutopilotRuntime& runtime, std::uint64_t scope_hash,
                                                  std::string_view mode_prompt);

// "BUILT-IN CONTEXT MODE:", the mode prompt, "USER INSTRUCTIONS:" and the instructions.
std::string mode_text(std::string_view mode_prompt, std::string_view instructions);

}  // namespace kestro::capture_answers
