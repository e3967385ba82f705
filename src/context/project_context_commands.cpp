/*
 * Reads and edits the stored context of a project, one command per kind of change, and clones or
 * discards whole contexts. The commands check what they can of their arguments first, then hand a
 * work lambda to the context sequence, where the files are read and written, and await its result.
 * Simple settings share update_context; uploads, removals and clones order their file and context
 * writes themselves, so that a failed write does not leave a listed document without its file.
 * Edits go to the project's stored context, while the status and effective queries resolve a
 * linked preset too.
 */
#include "src/context/project_context_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/async/task.h"
#include "base/core/os_error.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/url/encoding.h"
#include "src/context/document_intake.h"
#include "src/context/effective_context.h"
#include "src/context/materials_storage.h"
#include "src/context/preset_swaps.h"
#include "src/context/project_context_store.h"

namespace kestro::context {

namespace {

namespace fs = std::filesystem;
namespace pc = project_context;

bool exists_at(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// On the sequence: reads the project's context, lets `change` edit it and tell whether to write it,
// writes it then, and answers with its summary.
template <class Change>
Result<ProjectContextSummary> update_context(const fs::path& data, const std::string& project_id, Change change) {
  // Read and write happen inside one piece of work on the sequence, so another command's change
  // cannot fall between them and be lost.
  ProjectContext context = KESTRO_TRY(pc::read_context(data, project_id));
  // An error from `change` returns before the write, leaving the file as it was; false skips the
  // write but still answers with the summary.
  const bool write = KESTRO_TRY(change(context));
  if (write) KESTRO_TRY(pc::write_context(data, project_id, context));
  return ProjectContextSummary::from(context);
}

}  // namespace

// Must run on the context sequence. `effective` decides which kind of copy is made, `stored`
// supplies the data: a project with its own settings is copied with its documents, one that
// follows a preset unmodified becomes a new link to the same preset with no documents of its own.
Result<ProjectContextSummary> clone_project_context(const ContextResources& context, const std::string& source,
                                                    const std::string& target) {
  const fs::path& data = context.data_directory;
  // Cloning a project onto itself is answered with a plain read; further down, its own file would
  // be met as an existing target.
  if (source == target) return ProjectContextSummary::from(KESTRO_TRY(pc::read_context(data, source)));
  const ProjectContext stored = KESTRO_TRY(pc::read_context(data, source));
  const context_presets::PresetPaths presets = KESTRO_TRY(context.state->presets().paths());
  const ResolvedProjectContext effective = KESTRO_TRY(resolve_project_context(data, presets, source));
  const fs::path target_file = pc::context_file_path(data, target);
  const fs::path target_folder = pc::materials_directory(data, target);
  // The cleanup below deletes both paths, so neither may have existed before the clone started.
  if (exists_at(target_file) || exists_at(target_folder)) return Err(kTargetExists);

  auto copy = [&]() -> Status {
    if (!effective.context.presetId || effective.context.presetModified) {
      if (!stored.materials.empty()) {
        const fs::path source_folder = pc::materials_directory(data, source);
        std::error_code ec;
        fs::create_directories(target_folder, ec);
        if (ec) return os_err(ec.value());
        for (const ProjectMaterial& material : stored.materials) {
          // A stored name comes from a file the user can edit: only a plain name is joined.
          const auto from = pc::material_path(source_folder, material.localFileName);
          if (!from) return Err(context_presets::kInvalidMaterialName);
          // The copy keeps its stored name, so the entries of `stored` written below fit the new
          // folder unchanged.
          KESTRO_TRY(materials_storage::copy(data, *from, target_folder / material.localFileName));
        }
      }
      return pc::write_context(data, target, stored);
    }
    // Starts from the defaults, so settings still stored in the source but not in use are left
    // behind and only the link is carried over.
    ProjectContext linked = ProjectContext::default_context();
    linked.presetId = effective.context.presetId;
    linked.presetModified = false;
    return pc::write_context(data, target, linked);
  };
  const Status copied = copy();
  // Removes a half-made clone; what stayed behind would make a retry fail with kTargetExists.
  if (!copied.ok()) {
    std::error_code ignored;
    fs::remove(target_file, ignored);
    fs::remove_all(target_folder, ignored);
    return Err(copied.error());
  }
  auto resolved = resolve_project_context(data, presets, target);
  if (resolved.ok()) return ProjectContextSummary::from(resolved->context);
  // The clone is done: a failing last lookup must not make it look failed (a retry would then
  // meet "The target context already exists"). Its stored context answers instead.
  auto written = pc::read_context(data, target);
  if (written.ok()) return ProjectContextSummary::from(*written);
  return Err(resolved.error());
}

Result<std::string> upload_header(const framework::Headers& headers, std::string_view name,
                                  std::string_view missing) {
  auto value = framework::find_header(headers, name);
  if (!value) return Err(std::string(missing));
  for (unsigned char c : *value) {
    // Tab and printable ASCII pass. A raw "é" in UTF-8 starts with 0xC3 and is refused, so a
    // client must send it percent-encoded.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return Err(kHeaderNotText);
  }
  return std::move(*value);
}

Result<std::string> upload_file_name(const framework::Headers& headers) {
  const std::string encoded = KESTRO_TRY(upload_header(headers, "x-file-name", app::kMissingFileName));
  std::string decoded = url::percent_decode_lenient(encoded);
  // Checked after decoding, since ASCII escapes can still produce broken text: "%C3%A9" becomes
  // "é", while "%FF" gives a byte that is not valid UTF-8.
  KESTRO_TRY(text::validate_utf8(decoded));
  return decoded;
}

// Checks only the shape, not whether the language exists: "de" and "zz" pass, "DE", "deu" and
// "en-US" do not.
bool is_supported_language(std::string_view language) {
  if (language == "auto") return true;
  return language.size() == 2 && language[0] >= 'a' && language[0] <= 'z' && language[1] >= 'a' && language[1] <= 'z';
}

// Used when a preset is detached. It leaves the job out, so a project whose only setting is a job
// description gets false here, though its summary still reports it as modified because
// ProjectContextSummary::from looks at the job.
bool differs_from_defaults_without_job(const ProjectContext& context) {
  return !text::is_blank(context.customInstructions) || !context.materials.empty() ||
         context.mode != ContextMode::kInterview || context.language != default_context_language() ||
         context.responseLength != ResponseLength::kBalanced;
}

asio::awaitable<Result<ResolvedProjectContext>> effective_project_context(ContextResources context,
                                                                          std::string project_id) {
  auto work = [context, project_id]() -> Result<ResolvedProjectContext> {
    // The preset paths are asked for inside the work because the store hands them out on the
    // sequence.
    const context_presets::PresetPaths presets = KESTRO_TRY(context.state->presets().paths());
    return resolve_project_context(context.data_directory, presets, project_id);
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_status(ContextResources context,
                                                                      std::string project_id) {
  auto work = [context, project_id]() -> Result<ProjectContextSummary> {
    const context_presets::PresetPaths presets = KESTRO_TRY(context.state->presets().paths());
    const ResolvedProjectContext resolved = KESTRO_TRY(resolve_project_context(context.data_directory, presets, project_id));
    ProjectContextSummary summary = ProjectContextSummary::from(resolved.context);
    summary.missingMaterials = pc::missing_materials(resolved.context, resolved.documents_directory);
    return summary;
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_set_instructions(ContextResources context,
                                                                                std::string project_id,
                                                                                std::string instructions) {
  // Counts the text before trimming, so 5000 characters followed by one space are refused.
  if (text::scalar_count(instructions) > kMaxInstructionsChars) co_return Err(kInstructionsTooLong);
  auto work = [context, project_id, instructions]() {
    return update_context(context.data_directory, project_id, [&](ProjectContext& stored) -> Result<bool> {
      // Trimming comes before the comparison, so sending the same text with extra blanks around it
      // does not mark the project as modified.
      std::string trimmed(text::trim(instructions));
      // The file is written even when nothing changed; only a change marks the project's own.
      if (trimmed != stored.customInstructions) stored.presetModified = true;
      stored.customInstructions = std::move(trimmed);
      return true;
    });
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_set_mode(ContextResources context,
                                                                        std::string project_id,
                                                                        ContextMode mode) {
  auto work = [context, project_id, mode]() {
    return update_context(context.data_directory, project_id, [&](ProjectContext& stored) -> Result<bool> {
      // Setting the mode already stored writes nothing and leaves presetModified alone, so it does
      // not cut a linked project loose from its preset's settings.
      if (stored.mode == mode) return false;
      stored.mode = mode;
      stored.presetModified = true;
      return true;
    });
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_set_response_length(ContextResources context,
                                                                                   std::string project_id,
                                                                                   ResponseLength length) {
  auto work = [context, project_id, length]() {
    return update_context(context.data_directory, project_id, [&](ProjectContext& stored) -> Result<bool> {
      if (stored.responseLength == length) return false;
      stored.responseLength = length;
      stored.presetModified = true;
      return true;
    });
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_set_language(ContextResources context,
                                                                            std::string project_id,
                                                                            std::string language) {
  if (!is_supported_language(language)) co_return Err(kUnsupportedLanguage);
  auto work = [context, project_id, language]() {
    return update_context(context.data_directory, project_id, [&](ProjectContext& stored) -> Result<bool> {
      if (stored.language == language) return false;
      stored.language = language;
      stored.presetModified = true;
      return true;
    });
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_set_job(ContextResources context, std::string project_id,
                                                                       JobContext job) {
  if (job.link.size() > kMaxJobLinkBytes || text::scalar_count(job.description) > kMaxJobDescriptionChars) {
    co_return Err(kJobTooLarge);
  }
  auto work = [context, project_id, job]() {
    return update_context(context.data_directory, project_id, [&](ProjectContext& stored) -> Result<bool> {
      // Only the link and the description decide; a difference in any other field of `job` writes
      // nothing.
      if (stored.job.link == job.link && stored.job.description == job.description) return false;
      KESTRO_TRY(stored.job.update(job));
      stored.presetModified = true;
      return true;
    });
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_detach_preset(ContextResources context,
                                                                             std::string project_id,
                                                                             std::string preset_id) {
  auto work = [context, project_id, preset_id]() {
    return update_context(context.data_directory, project_id, [&](ProjectContext& stored) -> Result<bool> {
      // Detaching names the preset, so a project since linked to another one, or to none, keeps
      // its link and its file.
      if (!stored.presetId || *stored.presetId != preset_id) return false;
      stored.presetId.reset();
      // Computed after the link is gone, from what the project itself stores: a leftover document
      // gives true, plain defaults give false.
      stored.presetModified = differs_from_defaults_without_job(stored);
      return true;
    });
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_add_material(ContextResources context,
                                                                            DocumentUpload upload) {
  std::string project_id = KESTRO_CO_TRY(upload_header(upload.headers, "x-project-id", app::kMissingProjectIdentifier));
  std::string file_name = KESTRO_CO_TRY(upload_file_name(upload.headers));
  if (!upload.raw) co_return Err(kBodyNotBinary);

  auto work = [context, id = std::move(project_id), name = std::move(file_name),
               bytes = std::move(upload.body)]() -> Result<ProjectContextSummary> {
    const pc::PreparedMaterial prepared = KESTRO_TRY(pc::prepare_material(name, bytes, context.pdf_has_text));
    const fs::path& data = context.data_directory;
    ProjectContext stored = KESTRO_TRY(pc::read_context(data, id));
    const fs::path folder = pc::materials_directory(data, id);
    const ProjectMaterial added = KESTRO_TRY(pc::add_prepared_material_at(data, stored, folder, name, prepared));
    stored.presetModified = true;
    const Status written = pc::write_context(data, id, stored);
    if (!written.ok()) {
      // The stored copy already exists here; without this the failed write would leave a file no
      // context lists. The name passes through material_path again before anything is unlinked.
      if (auto path = pc::material_path(folder, added.localFileName)) ::unlink(path->c_str());
      return Err(written.error());
    }
    return ProjectContextSummary::from(stored);
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_remove_material(ContextResources context,
                                                                               std::string project_id,
                                                                               std::string material_id) {
  auto work = [context, project_id, material_id]() -> Result<ProjectContextSummary> {
    const fs::path& data = context.data_directory;
    ProjectContext stored = KESTRO_TRY(pc::read_context(data, project_id));
    const fs::path folder = pc::materials_directory(data, project_id);
    std::optional<ProjectMaterial> removed;
    for (auto it = stored.materials.begin(); it != stored.materials.end(); ++it) {
      if (it->id == material_id) {
        // Copied first because erase destroys the entry and invalidates `it`, which is also why
        // the loop stops here; the stored name is needed after the write.
        removed = *it;
        stored.materials.erase(it);
        stored.presetModified = true;
        break;
      }
    }
    // The context is written before the file goes, so a failed write leaves both in place, and a
    // stop between the two leaves an unlisted file rather than a listed document without one. An
    // unknown id still rewrites the context and answers with its summary.
    KESTRO_TRY(pc::write_context(data, project_id, stored));
    if (removed) {
      if (auto path = pc::material_path(folder, removed->localFileName)) ::unlink(path->c_str());
    }
    return ProjectContextSummary::from(stored);
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Result<ProjectContextSummary>> project_context_clone(ContextResources context,
                                                                     std::string source_project_id,
                                                                     std::string target_project_id) {
  KESTRO_CO_TRY(pc::validate_project_id(target_project_id));
  auto work = [context, source_project_id, target_project_id]() {
    return clone_project_context(context, source_project_id, target_project_id);
  };
  co_return co_await context.state->sequence().run(work);
}

asio::awaitable<Status> project_context_discard(ContextResources context, std::vector<std::string> project_ids) {
  auto work = [context, project_ids]() {
    for (const std::string& id : project_ids) {
      // A refused id is skipped and the rest go on; without the check it could point the recursive
      // removal below at a folder outside the project's own.
      if (!pc::validate_project_id(id).ok()) continue;
      std::error_code ignored;
      fs::remove(pc::context_file_path(context.data_directory, id), ignored);
      fs::remove_all(pc::materials_directory(context.data_directory, id), ignored);
    }
  };
  auto done = co_await context.state->sequence().run(work);
  (void)done;  // the command never fails on its own
  co_return Status{};
}

}  // namespace kestro::context
