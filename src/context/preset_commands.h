// The context preset commands: the library (list, create, rename, duplicate, delete, apply to a
// project, save a project into its preset) and the content of one preset (its settings, job and
// documents). Each reads its arguments, runs one operation of preset_operations.h as one job of the
// context sequence (with_presets; see context_state.h), and replies with the whole preset list or
// a context summary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/task.h"
#include "base/core/result.h"
#include "src/context/context_presets_state.h"
#include "src/context/project_context_commands.h"

namespace kestro::context::context_presets {

// Runs `work`, given the presets paths, as one job of the context sequence.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&, const PresetPaths&>> with_presets(ContextResources context, Work work) {
  auto job = [context, work = std::move(work)]() mutable -> std::invoke_result_t<Work&, const PresetPaths&> {
    const auto paths = KESTRO_TRY(context.state->presets().paths());
    return work(paths);
  };
  co_return co_await context.state->sequence().run(std::move(job));
}

using Summaries = std::vector<ContextPresetSummary>;

asio::awaitable<Result<Summaries>> context_presets_list(ContextResources context);
asio::awaitable<Result<Summaries>> context_preset_create_empty(ContextResources context, std::string name);
asio::awaitable<Result<Summaries>> context_preset_rename(ContextResources context, std::string preset_id,
                                                         std::string name);
asio::awaitable<Result<Summaries>> context_preset_duplicate(ContextResources context, std::string preset_id,
                                                            std::optional<std::string> source_context_id);
asio::awaitable<Result<Summaries>> context_preset_delete(ContextResources context, std::string preset_id);
asio::awaitable<Result<ProjectContextSummary>> context_preset_apply(ContextResources context, std::string preset_id,
                                                                    std::string target_context_id);
asio::awaitable<Result<ProjectContextSummary>> context_preset_save_current(ContextResources context,
                                                                           std::string source_context_id);

asio::awaitable<Result<ProjectContextSummary>> context_preset_set_mode(ContextResources context, std::string preset_id,
                                                                       ContextMode mode);
asio::awaitable<Result<ProjectContextSummary>> context_preset_set_response_length(ContextResources context,
                                                                                  std::string preset_id,
                                                                                  ResponseLength length);
asio::awaitable<Result<ProjectContextSummary>> context_preset_set_language(ContextResources context,
                                                                           std::string preset_id,
                                                                           std::string language);
asio::awaitable<Result<ProjectContextSummary>> context_preset_set_instructions(ContextResources context,
                                                                               std::string preset_id,
                                                                               std::string text);
asio::awaitable<Result<ProjectContextSummary>> context_preset_set_job(ContextResources context, std::string preset_id,
                                                                      JobContext job);
asio::awaitable<Result<ProjectContextSummary>> context_preset_remove_material(ContextResources context,
                                                                              std::string preset_id,
                                                                              std::string material_id);
asio::awaitable<Result<ProjectContextSummary>> context_preset_add_material(ContextResources context,
                                                                           DocumentUpload upload);

}  // namespace kestro::context::context_presets
