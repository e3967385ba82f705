// The effective context of a project: the one place that decides which context answers for a
// project and where its documents are.
//
// A project answers with its linked preset exactly when its stored context has a presetId,
// presetModified is false and the presets file holds a readable preset with that id; in every
// other case it answers with its own stored context and its own documents. Nothing is written:
// only what read_context and read_state do themselves (moving an unreadable file aside, bringing a
// preset's documents folder back after an interrupted swap).
//
// Runs on the context sequence, with the presets paths its ContextPresetsStore hands out there; a
// caller outside the context commands (the answer paths of listening, voice answers and capture
// answers) queues it there as a job of its own.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/core/result.h"
#include "src/context/context_presets_state.h"
#include "src/context/project_context.h"

namespace kestro::context {

struct ResolvedProjectContext {
  ProjectContext context;
  // Holds the files of context.materials, each named by its localFileName.
  std::filesystem::path documents_directory;
};

// The context a project linked to `preset` sees: the preset's context with presetId set to its id
// and presetModified false.
ProjectContext linked_preset_context(const context_presets::StoredContextPreset& preset);

Result<ResolvedProjectContext> resolve_project_context(const std::filesystem::path& data_directory,
                                                       const context_presets::PresetPaths& presets,
                                                       std::string_view project_id);

}  // namespace kestro::context
