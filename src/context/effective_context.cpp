/*
 * Picks the settings and the documents folder that answer for a project, always as a pair, so that
 * the file names in the context are looked up in the folder they belong to. The project's stored
 * context is read first, and the presets only when it has an unmodified link.
 */
#include "src/context/effective_context.h"

#include <algorithm>
#include <utility>

#include "base/text/unicode.h"
#include "src/context/project_context_store.h"

namespace kestro::context {

// Works on a copy; `repaired` is cleared so that the flag does not pass from the preset to the
// project.
ProjectContext linked_preset_context(const context_presets::StoredContextPreset& preset) {
  ProjectContext context = preset.context;
  context.presetId = preset.id;
  context.presetModified = false;
  context.repaired = false;
  return context;
}

Result<ResolvedProjectContext> resolve_project_context(const std::filesystem::path& data_directory,
                                                       const context_presets::PresetPaths& paths,
                                                       std::string_view project_id) {
  ProjectContext context = KESTRO_TRY(project_context::read_context(data_directory, project_id));
  const std::filesystem::path own_folder = project_context::materials_directory(data_directory, project_id);
  // Returning here also means that a failing read of the presets file cannot affect a project that
  // uses its own settings.
  if (!context.presetId || context.presetModified) return ResolvedProjectContext{std::move(context), own_folder};

  const context_presets::ContextPresetsState state = KESTRO_TRY(context_presets::read_state(paths));
  const auto preset = std::find_if(state.presets.begin(), state.presets.end(),
                                   [&](const context_presets::StoredContextPreset& p) { return p.id == *context.presetId; });
  if (preset != state.presets.end()) {
    return ResolvedProjectContext{linked_preset_context(*preset), paths.live_folder(preset->id)};
  }

  // The preset is gone (deleted, or its entry unreadable): the project's own settings answer.
  context.presetId.reset();
  // Recomputed because the link was just dropped: a project with every setting at its default
  // reports false, one with a single document or another response length true. The stored file
  // keeps its presetId, so a preset that becomes readable again answers again.
  context.presetModified = !text::is_blank(context.customInstructions) || !context.job.is_empty() ||
                           !context.materials.empty() || context.mode != ContextMode::kInterview ||
                           context.language != default_context_language() ||
                           context.responseLength != ResponseLength::kBalanced;
  return ResolvedProjectContext{std::move(context), own_folder};
}

}  // namespace kestro::context
