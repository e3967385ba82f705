/*
 * Turns each preset request into one job. A coroutine packs its arguments into a lambda,
 * with_presets resolves the preset paths on the context sequence, and the lambda then runs a
 * synchronous operation with them. The lambdas hold their own copies of the arguments, because
 * they run later than the line that builds them. Library changes reply with the preset list; the
 * other operations return a full context, which summary_of reduces inside the job. Adding a
 * document differs: it checks the upload before queueing and fetches the paths itself.
 */
#include "src/context/preset_commands.h"

#include <utility>

#include "src/context/document_intake.h"
#include "src/context/effective_context.h"
#include "src/context/preset_operations.h"
#include "src/context/project_context_store.h"

namespace kestro::context::context_presets {

namespace {

namespace pc = project_context;

// Takes the Result itself so that callers can wrap an operation directly: an error passes through,
// and only a success becomes a summary.
Result<ProjectContextSummary> summary_of(Result<ProjectContext> context) {
  const ProjectContext read = KESTRO_TRY(std::move(context));
  return ProjectContextSummary::from(read);
}

}  // namespace

asio::awaitable<Result<Summaries>> context_presets_list(ContextResources context) {
  // A failed read ends the lambda with its error, so summaries is called only for a state that was
  // read.
  auto work = [](const PresetPaths& paths) -> Result<Summaries> { return summaries(KESTRO_TRY(read_state(paths))); };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<Summaries>> context_preset_create_empty(ContextResources context, std::string name) {
  auto work = [name](const PresetPaths& paths) { return create_empty_preset_at(paths, name); };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<Summaries>> context_preset_rename(ContextResources context, std::string preset_id,
                                                         std::string name) {
  auto work = [preset_id, name](const PresetPaths& paths) { return rename_preset_at(paths, preset_id, name); };
  co_return co_await with_presets(context, work);
}

// Without a source id the preset itself is copied. With one, content and documents come from that
// context and the preset lends only its name, so preset_id must name an existing preset in both
// cases.
asio::awaitable<Result<Summaries>> context_preset_duplicate(ContextResources context, std::string preset_id,
                                                            std::optional<std::string> source_context_id) {
  // The source is resolved inside the job, so reading it and adding the copy belong to the same
  // turn on the sequence.
  auto work = [context, preset_id, source_context_id](const PresetPaths& paths) -> Result<Summaries> {
    if (!source_context_id) return duplicate_preset_at(paths, preset_id);
    // The source's effective context and documents.
    const ResolvedProjectContext source = KESTRO_TRY(resolve_project_context(context.data_directory, paths, *source_context_id));
    return duplicate_context_at(paths, preset_id, source.context, source.documents_directory);
  };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<Summaries>> context_preset_delete(ContextResources context, std::string preset_id) {
  auto work = [preset_id](const PresetPaths& paths) { return delete_preset_at(paths, preset_id); };
  co_return co_await with_presets(context, work);
}

// The target id becomes two paths: the context file that apply_preset_at overwrites and the
// documents folder that it removes. A failed check of the target therefore has to end the job
// before that call.
asio::awaitable<Result<ProjectContextSummary>> context_preset_apply(ContextResources context, std::string preset_id,
                                                                    std::string target_context_id) {
  auto work = [context, preset_id, target_context_id](const PresetPaths& paths) -> Result<ProjectContextSummary> {
    // Only to check the target first (its id, a file that must be moved aside).
    KESTRO_TRY(pc::read_context(context.data_directory, target_context_id));
    return summary_of(apply_preset_at(paths, preset_id, pc::context_file_path(context.data_directory, target_context_id),
                                      pc::materials_directory(context.data_directory, target_context_id)));
  };
  co_return co_await with_presets(context, work);
}

// The caller names only the project context; the preset to update is the one recorded in it. A
// context with no preset, or with the default one, comes back as read.
asio::awaitable<Result<ProjectContextSummary>> context_preset_save_current(ContextResources context,
                                                                           std::string source_context_id) {
  auto work = [context, source_context_id](const PresetPaths& paths) -> Result<ProjectContextSummary> {
    // Called back before save_current_at returns, so capturing by reference is enough here, unlike
    // in work, which outlives the statement that builds it.
    auto read = [&]() { return pc::read_context(context.data_directory, source_context_id); };
    return summary_of(save_current_at(paths, pc::context_file_path(context.data_directory, source_context_id),
                                      pc::materials_directory(context.data_directory, source_context_id), read));
  };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<ProjectContextSummary>> context_preset_set_mode(ContextResources context, std::string preset_id,
                                                                       ContextMode mode) {
  auto work = [preset_id, mode](const PresetPaths& paths) { return summary_of(set_preset_mode_at(paths, preset_id, mode)); };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<ProjectContextSummary>> context_preset_set_response_length(ContextResources context,
                                                                                  std::string preset_id,
                                                                                  ResponseLength length) {
  auto work = [preset_id, length](const PresetPaths& paths) {
    return summary_of(set_preset_response_length_at(paths, preset_id, length));
  };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<ProjectContextSummary>> context_preset_set_language(ContextResources context,
                                                                           std::string preset_id,
                                                                           std::string language) {
  auto work = [preset_id, language](const PresetPaths& paths) {
    return summary_of(set_preset_language_at(paths, preset_id, language));
  };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<ProjectContextSummary>> context_preset_set_instructions(ContextResources context,
                                                                               std::string preset_id,
                                                                               std::string text) {
  auto work = [preset_id, text](const PresetPaths& paths) {
    return summary_of(set_preset_instructions_at(paths, preset_id, text));
  };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<ProjectContextSummary>> context_preset_set_job(ContextResources context, std::string preset_id,
                                                                      JobContext job) {
  auto work = [preset_id, job](const PresetPaths& paths) { return summary_of(set_preset_job_at(paths, preset_id, job)); };
  co_return co_await with_presets(context, work);
}

// An id that matches no document of the preset is not an error: the reply is the summary of the
// unchanged preset, so a removal can be repeated.
asio::awaitable<Result<ProjectContextSummary>> context_preset_remove_material(ContextResources context,
                                                                              std::string preset_id,
                                                                              std::string material_id) {
  auto work = [preset_id, material_id](const PresetPaths& paths) {
    return summary_of(remove_preset_material_at(paths, preset_id, material_id));
  };
  co_return co_await with_presets(context, work);
}

asio::awaitable<Result<ProjectContextSummary>> context_preset_add_material(ContextResources context,
                                                                           DocumentUpload upload) {
  // Headers are checked before the body and outside the job: a missing preset id or a bad file
  // name is reported first, and a request that fails here never reaches the sequence.
  std::string preset_id = KESTRO_CO_TRY(upload_header(upload.headers, "x-preset-id", app::kMissingPresetIdentifier));
  std::string file_name = KESTRO_CO_TRY(upload_file_name(upload.headers));
  if (!upload.raw) co_return Err(kBodyNotBinary);

  // Skips with_presets so that the document is prepared before the preset paths are requested: if
  // preparation fails, no preset is read or changed. The id, name and bytes are moved into the
  // closure, so preset_id, file_name and upload.body must not be used after this.
  auto work = [context, id = std::move(preset_id), name = std::move(file_name),
               bytes = std::move(upload.body)]() -> Result<ProjectContextSummary> {
    const pc::PreparedMaterial prepared = KESTRO_TRY(pc::prepare_material(name, bytes, context.pdf_has_text));
    const PresetPaths paths = KESTRO_TRY(context.state->presets().paths());
    return summary_of(add_prepared_preset_material_at(paths, id, name, prepared));
  };
  co_return co_await context.state->sequence().run(work);
}

}  // namespace kestro::context::context_presets
