// Every operation on the presets: one read-change-write of the presets file, with the documents
// folder changed through the swaps of preset_swaps.h. Each runs on the context sequence, with the
// paths its ContextPresetsStore hands out there (with_presets).
//
// The built-in preset may be applied and duplicated but never changed. A preset's updatedAt
// strictly increases with every change, even when the clock stands still or goes back.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/context/context_presets_state.h"
#include "src/context/document_intake.h"
#include "src/context/job_context.h"
#include "src/context/project_context.h"

namespace kestro::context::context_presets {

// Library operations; each answers with the summaries of the state it wrote.
Result<std::vector<ContextPresetSummary>> create_empty_preset_at(const PresetPaths& paths, std::string_view name,
                                                                 const time::Clock& clock = time::system_clock());
Result<std::vector<ContextPresetSummary>> duplicate_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                              const time::Clock& clock = time::system_clock());
// A new preset named after `preset_id` holding `context` and the documents of `source`.
Result<std::vector<ContextPresetSummary>> duplicate_context_at(const PresetPaths& paths, std::string_view preset_id,
                                                               const ProjectContext& context,
                                                               const std::filesystem::path& source,
                                                               const time::Clock& clock = time::system_clock());
Result<std::vector<ContextPresetSummary>> rename_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                           std::string_view name,
                                                           const time::Clock& clock = time::system_clock());
Result<std::vector<ContextPresetSummary>> delete_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                           const time::Clock& clock = time::system_clock());
// Replaces a preset's context and documents with copies of `context` and the files of `source`.
Result<std::vector<ContextPresetSummary>> update_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                                           const ProjectContext& context,
                                                           const std::filesystem::path& source,
                                                           const time::Clock& clock = time::system_clock());

// Links a project to a preset: its context becomes the defaults with presetId set, its own
// documents folder goes. Answers with the preset's linked view.
Result<ProjectContext> apply_preset_at(const PresetPaths& paths, std::string_view preset_id,
                                       const std::filesystem::path& target_context_file,
                                       const std::filesystem::path& target_documents,
                                       const time::Clock& clock = time::system_clock());

// Saves a linked project's own context (read by `read`) into its preset and clears presetModified.
// A project without a preset, or linked to the built-in one, comes back as read and nothing is
// written.
Result<ProjectContext> save_current_at(const PresetPaths& paths, const std::filesystem::path& context_file,
                                       const std::filesystem::path& documents_folder,
                                       const std::function<Result<ProjectContext>()>& read,
                                       const time::Clock& clock = time::system_clock());

// Writes a project context file for apply and save (a repaired context's file is backed up first).
Status write_context_file(const std::filesystem::path& context_file, const ProjectContext& context,
                          const time::Clock& clock = time::system_clock());

// Content operations; each answers with the preset's linked view, also when nothing changed.
Result<ProjectContext> set_preset_mode_at(const PresetPaths& paths, std::string_view preset_id, ContextMode mode,
                                          const time::Clock& clock = time::system_clock());
Result<ProjectContext> set_preset_response_length_at(const PresetPaths& paths, std::string_view preset_id,
                                                     ResponseLength length,
                                                     const time::Clock& clock = time::system_clock());
Result<ProjectContext> set_preset_language_at(const PresetPaths& paths, std::string_view preset_id,
                                              std::string_view language,
                                              const time::Clock& clock = time::system_clock());
Result<ProjectContext> set_preset_instructions_at(const PresetPaths& paths, std::string_view preset_id,
                                                  std::string_view text,
                                                  const time::Clock& clock = time::system_clock());
Result<ProjectContext> set_preset_job_at(const PresetPaths& paths, std::string_view preset_id, const JobContext& job,
                                         const time::Clock& clock = time::system_clock());
Result<ProjectContext> add_prepared_preset_material_at(const PresetPaths& paths, std::string_view preset_id,
                                                       std::string_view file_name,
                                                       const project_context::PreparedMaterial& prepared,
                                                       const time::Clock& clock = time::system_clock());
Result<ProjectContext> remove_preset_material_at(const PresetPaths& paths, std::string_view preset_id,
                                                 std::string_view material_id,
                                                 const time::Clock& clock = time::system_clock());

}  // namespace kestro::context::context_presets
