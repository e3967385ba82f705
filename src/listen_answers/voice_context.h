// The context texts a listen session's cloud actions carry for the platform's AI: the answer
// context of a live answer (mode, output language, answer length, the user's instructions, the job
// block, excerpts of the project's documents that match the question, the session's earlier
// answers) and the detection context of a question detection (the mode alone). Both are compact
// JSON.
//
// A demo session on a project without any context of its own answers from built-in demo material:
// a fictional job posting, an instruction that sets the scene and a fictional CV.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "src/ai_contract/capture_answer.h"
#include "src/context/project_context.h"
#include "src/documents/material_cache.h"

namespace kestro::listen_answers::voice_context {

// The demo material: the job posting (Markdown, the job's description), the instruction (plain
// text, the custom instructions) and the CV document (Markdown).
extern const std::string_view kDemoJobPosting;
extern const std::string_view kDemoInstruction;
inline constexpr std::string_view kDemoCvId = "kestro-demo-cv";
extern const std::string_view kDemoCvFileName;
extern const std::string_view kDemoCv;

// Whether an answer in a demo session uses the demo material: the job link, the job description
// and the custom instructions are blank and no document is listed.
bool uses_demo_material(const context::ProjectContext& context);

// Blocking: reads the context's documents. The answer context for `question`:
// {"mode", "output_language", "response_length", "custom_instructions", "job_context",
//  "materials", "previous_suggestions"}, with excerpts within 6000 bytes. Fails only with the
// document loader's error. `cache` holds the parsed documents.
Result<std::string> build(const context::ProjectContext& context, const std::filesystem::path& documents_directory,
                          std::string_view question, bool demo,
                          const std::vector<ai::SessionHistoryTurn>& previous_suggestions,
                          documents::MaterialCache& cache);

// {"mode"}.
Result<std::string> detection(const context::ProjectContext& context);

}  // namespace kestro::listen_answers::voice_context
