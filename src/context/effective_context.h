// The effective context of a project: the one place that decides which context answers for a
// project and where its documents are.
//
// A project answers with its linked preset exactly when its stored context has a presetId,
// presetModified is false and the presets file holds a readable preset with that id; in every
// other case it answers with its own stored context and its own documents. Nothing is written:
// only what read_context and read_state do themselves (moving an unreadable file aside, bringing a
// preset's documents folder back after an interrupted swap).
//
// Callable from any thread that may block (the answer paths of listening, voice answers and
// capture answers call it from blocking workers, with no lock held).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/core/result.h"
#include "src/context/context_presets_state.h"
#include "src/context/context_presets_store.h"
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

// Takes the presets lock, then resolve_project_context_unlocked. The caller holds neither that
// lock, nor CONTEXT_UPDATE, nor the document store's WRITE.
Result<ResolvedProjectContext> resolve_project_context(const std::filesystem::path& data_directory,
                                                       ContextPresetsStore& store, std::string_view project_id);

// The same for a caller that already holds the presets lock.
Result<ResolvedProjectContext> resolve_project_context_unlocked(const std::filesystem::path& data_directory,
                                                                std::string_view project_id);

}  // namespace kestro::context
