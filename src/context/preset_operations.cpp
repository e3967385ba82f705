/*
 * Carries out changes to the preset library and links projects to presets. An operation that
 * changes a preset reads the whole state, edits that copy in memory and hands it on to be stored:
 * through write_state for names, settings and single documents, through replace_documents or
 * retire_documents when a whole folder is concerned. Nothing here takes a lock, so operations on
 * the same files must run one at a time, or one could overwrite the other's change. Applying a
 * preset stores only a link in the project; saving takes the project's content back into the
 * preset.
 */
#include "src/context/preset_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/core/os_error.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/context_presets.h"
#include "src/context/effective_context.h"
#include "src/context/preset_swaps.h"
#include "src/context/project_context_commands.h"
#include "src/context/project_context_store.h"
#include "base/files/local_files.h"

namespace kestro::context::context_presets {

namespace {

namespace fs = std::filesystem;
namespace pc = project_context;

std::vector<StoredContextPreset>::iterator find(ContextPresetsState& state, std::string_view id) {
  return std::find_if(state.presets.begin(), state.presets.end(),
                      [&](const StoredContextPreset& preset) { return preset.id == id; });
}

// The pointer refers to the element inside state.presets: writing through it edits the state that
// is stored later, and adding or erasing a preset can make it invalid.
Result<StoredContextPreset*> found(ContextPresetsState& state, std::string_view id) {
  auto it = find(state, id);
  if (it == state.presets.end()) return Err(kPresetGone);
  return &*it;
}

// A preset that may be changed: a valid id, present, not built in.
Result<StoredContextPreset*> editable(ContextPresetsState& state, std::string_view id) {
  KESTRO_TRY(validate_preset_id(id));
  StoredContextPreset* preset = KESTRO_TRY(found(state, id));
  if (preset->builtIn) return Err(kDefaultReadOnly);
  return preset;
}

void touch(StoredContextPreset& preset, const time::Clock& clock) {
  preset.updatedAt = timestamp_after(preset.updatedAt, clock);
}

// The common path of creating and duplicating: context supplies the content, source the folder
// that holds its documents. A bad or already used name fails before an id is made or any document
// is handled.
Result<std::vector<ContextPresetSummary>> create_preset_from_snapshot_at(const PresetPaths& paths,
                                                                         const ProjectContext& context,
                                                                         const fs::path& source, std::string_view name,
                                                                         const time::Clock& clock) {
  const std::string normalized = KESTRO_TRY(normalize_name(name));
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  KESTRO_TRY(ensure_unique_name(state.presets, normalized));
  const std::string id = unique_name(kPresetPrefix, *paths.names, clock);
  KESTRO_TRY(validate_preset_id(id));
  const std::string now = current_timestamp(clock);
  // Builds the entry from the snapshot that replace_documents passes in, not from context itself.
  // The fields are filled by position, and both time stamps start out equal.
  auto add = [&](ProjectContext snapshot) {
    state.presets.push_back(StoredContextPreset{false, std::move(snapshot), now, id, normalized, now});
  };
  KESTRO_TRY(replace_documents(paths, state, paths.live_folder(id), context, source, add, clock));
  return summaries(state);
}

// A linked view after `change` edited the preset's context (and told whether it changed it).
template <class Change>
Result<ProjectContext> edit_content(const PresetPaths& paths, std::string_view id, const time::Clock& clock,
                                    Change change) {
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  StoredContextPreset* preset = KESTRO_TRY(editable(state, id));
  // An error from change returns here with nothing written. The answer false means that the value
  // was already as wanted: stamp and file stay as they are, and the caller still gets the linked
  // view.
  const bool changed = KESTRO_TRY(change(preset->context));
  if (changed) {
    touch(*preset, clock);
    KESTRO_TRY(write_state(paths.state_file, state, clock));
  }
  return linked_preset_context(*preset);
}

}  // namespace

Result<std::vector<ContextPresetSummary>> create_empty_preset_at(const PresetPaths& paths, std::string_view name,
                                                                 const time::Clock& clock) {
  return create_preset_from_snapshot_at(paths, ProjectContext::default_context(), paths.materials_root, name, clock);
}

Result<std::vector<ContextPresetSummary>> duplicate_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                              const time::Clock& clock) {
  KESTRO_TRY(validate_preset_id(preset_id));
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  // A copy of the preset, which may be built in because it is only read.
  // create_preset_from_snapshot_at reads the state again, so this read serves only for the content
  // and the new name.
  const StoredContextPreset source = *KESTRO_TRY(found(state, preset_id));
  const std::string name = duplicate_name(state.presets, source.name);
  return create_preset_from_snapshot_at(paths, source.context, paths.live_folder(source.id), name, clock);
}

// Content and documents come from context and source; the preset must exist because the copy's
// name is derived from its name. A context over the limits fails before the state is read.
Result<std::vector<ContextPresetSummary>> duplicate_context_at(const PresetPaths& paths, std::string_view preset_id,
                                                               const ProjectContext& context, const fs::path& source,
                                                               const time::Clock& clock) {
  KESTRO_TRY(validate_preset_id(preset_id));
  KESTRO_TRY(validate_context_limits(context));
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  const StoredContextPreset* named = KESTRO_TRY(found(state, preset_id));
  const std::string name = duplicate_name(state.presets, named->name);
  return create_preset_from_snapshot_at(paths, context, source, name, clock);
}

Result<std::vector<ContextPresetSummary>> rename_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                           std::string_view name, const time::Clock& clock) {
  KESTRO_TRY(validate_preset_id(preset_id));
  const std::string normalized = KESTRO_TRY(normalize_name(name));
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  StoredContextPreset* preset = KESTRO_TRY(found(state, preset_id));
  if (preset->builtIn) return Err(kDefaultReadOnly);
  // The preset's own id goes along, which creation does not need: here the list already contains
  // the preset being renamed, and its entry must be told apart from the others.
  KESTRO_TRY(ensure_unique_name(state.presets, normalized, &preset->id));
  preset->name = normalized;
  touch(*preset, clock);
  KESTRO_TRY(write_state(paths.state_file, state, clock));
  return summaries(state);
}

Result<std::vector<ContextPresetSummary>> delete_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                           const time::Clock& clock) {
  KESTRO_TRY(validate_preset_id(preset_id));
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  const StoredContextPreset* preset = KESTRO_TRY(found(state, preset_id));
  if (preset->builtIn) return Err(kDefaultReadOnly);
  // Worked out before the erase, which makes the preset pointer invalid. The second find cannot
  // return the end iterator, since found has just succeeded on the same state.
  const fs::path live = paths.live_folder(preset->id);
  state.presets.erase(find(state, preset_id));
  KESTRO_TRY(retire_documents(paths, state, live, clock));
  return summaries(state);
}

Result<std::vector<ContextPresetSummary>> update_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                           const ProjectContext& context, const fs::path& source,
                                                           const time::Clock& clock) {
  KESTRO_TRY(validate_preset_id(preset_id));
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  StoredContextPreset* preset = KESTRO_TRY(found(state, preset_id));
  if (preset->builtIn) return Err(kDefaultReadOnly);
  KESTRO_TRY(validate_context_limits(context));
  // Content and stamp change together, and only when replace_documents calls this with the
  // snapshot.
  auto change = [&](ProjectContext snapshot) {
    preset->context = std::move(snapshot);
    touch(*preset, clock);
  };
  KESTRO_TRY(replace_documents(paths, state, paths.live_folder(preset->id), context, source, change, clock));
  return summaries(state);
}

// The backup comes first because replace_file overwrites the old content; if the backup fails, the
// file stays as it was.
Status write_context_file(const fs::path& context_file, const ProjectContext& context, const time::Clock& clock) {
  KESTRO_TRY(pc::back_up_repaired(context_file, context, clock));
  return replace_file(context_file, json::to_pretty(context));
}

// Uses found and not editable, since the preset itself is not changed, so a built-in one can be
// applied too. The project's old documents are removed last, after its file has been written.
Result<ProjectContext> apply_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                       const fs::path& target_context_file, const fs::path& target_documents,
                                       const time::Clock& clock) {
  KESTRO_TRY(validate_preset_id(preset_id));
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  const StoredContextPreset* preset = KESTRO_TRY(found(state, preset_id));
  KESTRO_TRY(validate_context_limits(preset->context));
  const fs::path live = paths.live_folder(preset->id);
  // Looks up every document while the target is still untouched. If the second of three is
  // missing, the loop stops there and the error names that document.
  for (const ProjectMaterial& material : preset->context.materials) {
    const auto path = pc::material_path(live, material.localFileName);
    if (!path) return Err(std::string(kCouldNotReadDocument) + material.fileName + ": " + std::string(kInvalidMaterialName));
    struct stat info{};
    if (::stat(path->c_str(), &info) != 0) return Err(std::string(kCouldNotReadDocument) + material.fileName + ": " + last_os_error());
  }
  // The project file gets a default context plus the preset's id. The returned value is built from
  // the preset instead, so the caller sees the content that the file only links to.
  ProjectContext linked = ProjectContext::default_context();
  linked.presetId = preset->id;
  KESTRO_TRY(write_context_file(target_context_file, linked, clock));
  std::error_code ignored;
  fs::remove_all(target_documents, ignored);
  return linked_preset_context(*preset);
}

Result<ProjectContext> save_current_at(const PresetPaths& paths, const fs::path& context_file,
                                       const fs::path& documents_folder,
                                       const std::function<Result<ProjectContext>()>& read, const time::Clock& clock) {
  ProjectContext context = KESTRO_TRY(read());
  if (!context.presetId || *context.presetId == kDefaultPresetId) return context;
  // The preset is updated before the project's flag is cleared. If this fails, the project file is
  // unchanged; if the later write fails, the preset already has the new content and the save can
  // be repeated.
  KESTRO_TRY(update_preset_at(paths, *context.presetId, context, documents_folder, clock));
  context.presetModified = false;
  KESTRO_TRY(write_context_file(context_file, context, clock));
  // Cleared only after the write, because write_context_file passes the context to
  // back_up_repaired.
  context.repaired = false;
  return context;
}

Result<ProjectContext> set_preset_mode_at(const PresetPaths& paths, std::string_view preset_id, ContextMode mode,
                                          const time::Clock& clock) {
  return edit_content(paths, preset_id, clock, [&](ProjectContext& context) -> Result<bool> {
    if (context.mode == mode) return false;
    context.mode = mode;
    return true;
  });
}

Result<ProjectContext> set_preset_response_length_at(const PresetPaths& paths, std::string_view preset_id,
                                                     ResponseLength length, const time::Clock& clock) {
  return edit_content(paths, preset_id, clock, [&](ProjectContext& context) -> Result<bool> {
    if (context.responseLength == length) return false;
    context.responseLength = length;
    return true;
  });
}

Result<ProjectContext> set_preset_language_at(const PresetPaths& paths, std::string_view preset_id,
                                              std::string_view language, const time::Clock& clock) {
  // Needs no state, so an unsupported language is reported even when the preset does not exist.
  if (!is_supported_language(language)) return Err(kUnsupportedLanguage);
  return edit_content(paths, preset_id, clock, [&](ProjectContext& context) -> Result<bool> {
    if (context.language == language) return false;
    context.language = std::string(language);
    return true;
  });
}

Result<ProjectContext> set_preset_instructions_at(const PresetPaths& paths, std::string_view preset_id,
                                                  std::string_view text, const time::Clock& clock) {
  // The limit applies to the text as sent, so blanks at its ends count, while comparing and
  // storing use the trimmed text. If the preset holds "Be brief", sending it with a trailing space
  // changes nothing.
  if (text::scalar_count(text) > kMaxInstructionsChars) return Err(kInstructionsLimit);
  return edit_content(paths, preset_id, clock, [&](ProjectContext& context) -> Result<bool> {
    const std::string_view trimmed = text::trim(text);
    if (context.customInstructions == trimmed) return false;
    context.customInstructions = std::string(trimmed);
    return true;
  });
}

Result<ProjectContext> set_preset_job_at(const PresetPaths& paths, std::string_view preset_id, const JobContext& job,
                                         const time::Clock& clock) {
  // The limits use different units, bytes for the link and Unicode scalar values for the
  // description: a precomposed é in UTF-8 adds two to the first and one to the second.
  if (job.link.size() > kMaxJobLinkBytes || text::scalar_count(job.description) > kMaxJobDescriptionChars) {
    return Err(kJobTooLarge);
  }
  return edit_content(paths, preset_id, clock, [&](ProjectContext& context) -> Result<bool> {
    if (context.job.link == job.link && context.job.description == job.description) return false;
    KESTRO_TRY(context.job.update(job));
    return true;
  });
}

Result<ProjectContext> add_prepared_preset_material_at(const PresetPaths& paths, std::string_view preset_id,
                                                       std::string_view file_name,
                                                       const pc::PreparedMaterial& prepared, const time::Clock& clock) {
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  StoredContextPreset* preset = KESTRO_TRY(editable(state, preset_id));
  const auto data_directory = files::parent_directory(paths.state_file);
  if (!data_directory) return Err(kInvalidStorage);
  const fs::path live = paths.live_folder(preset->id);
  const ProjectMaterial added =
      KESTRO_TRY(pc::add_prepared_material_at(*data_directory, preset->context, live, file_name, prepared, clock));
  touch(*preset, clock);
  // The status is kept instead of going through KESTRO_TRY because, on failure, the new document's
  // file must be deleted before returning. Otherwise it would stay in the folder without an entry.
  const Status written = write_state(paths.state_file, state, clock);
  if (!written.ok()) {
    if (auto path = pc::material_path(live, added.localFileName)) ::unlink(path->c_str());
    return Err(written.error());
  }
  return linked_preset_context(*preset);
}

Result<ProjectContext> remove_preset_material_at(const PresetPaths& paths, std::string_view preset_id,
                                                 std::string_view material_id, const time::Clock& clock) {
  ContextPresetsState state = KESTRO_TRY(read_state(paths, clock));
  StoredContextPreset* preset = KESTRO_TRY(editable(state, preset_id));
  auto& materials = preset->context.materials;
  const auto it = std::find_if(materials.begin(), materials.end(),
                               [&](const ProjectMaterial& material) { return material.id == material_id; });
  if (it == materials.end()) return linked_preset_context(*preset);
  // Copied because the erase invalidates the iterator, while the file name is still needed for the
  // deletion below.
  const ProjectMaterial removed = *it;
  materials.erase(it);
  touch(*preset, clock);
  // The state goes first, the file second. In the reverse order a failed write would leave a
  // stored entry whose document is gone, and apply_preset_at would refuse the preset.
  KESTRO_TRY(write_state(paths.state_file, state, clock));
  if (auto path = pc::material_path(paths.live_folder(preset->id), removed.localFileName)) ::unlink(path->c_str());
  return linked_preset_context(*preset);
}

}  // namespace kestro::context::context_presets
