// Preset documents folders are never edited in place. A complete new copy is built beside the live
// folder under a hidden "staged" name, swapped in by moves (the old folder going to a hidden
// "backup" name), and the backup is removed only once the presets file has been written; a
// deleted preset's folder first goes to a hidden "deleted" name the same way. Whatever step a
// crash interrupts, the next read of the presets file brings every folder back in line with the
// file from these siblings (recover_material_directories).
//
// Everything here runs on the context sequence (see ContextPresetsStore), as does every other
// write of the document store, so that its quota never sees a half-moved folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/context/context_presets_state.h"
#include "src/context/project_context.h"

namespace kestro::context::context_presets {

// The job, the instructions, the number and the total size of the documents, in this order.
Status validate_context_limits(const ProjectContext& context);

// A copy of `context` whose documents are fresh copies (new ids and file names from `names`) in
// `target`, without presetId and with presetModified false. Checks the limits and creates `target`
// first; on a failure the files copied so far stay in `target` for the caller to remove.
Result<ProjectContext> copy_snapshot(const std::filesystem::path& data_directory, const ProjectContext& context,
                                     const std::filesystem::path& source, const std::filesystem::path& target,
                                     NameSequence& names);

// Moves `live` (when it exists) to a fresh backup sibling and `staged` to `live`. Returns the
// backup when there was a live folder. On a failure the live folder is put back.
Result<std::optional<std::filesystem::path>> install_staged_directory(const std::filesystem::path& staged,
                                                                      const std::filesystem::path& live,
                                                                      NameSequence& names);

// Undoes an install: removes `live` and moves `backup` back. Failures are ignored.
void rollback_directory(const std::filesystem::path& live, const std::optional<std::filesystem::path>& backup);

// Replaces a preset's documents: copies `context` from `source` into a staged sibling of `live`,
// lets `change` put the copy into `state`, swaps it in and writes the state; removes the old
// folder after the write, or puts it back when the write fails.
Status replace_documents(const PresetPaths& paths, ContextPresetsState& state, const std::filesystem::path& live,
                         const ProjectContext& context, const std::filesystem::path& source,
                         const std::function<void(ProjectContext snapshot)>& change,
                         const time::Clock& clock = time::system_clock());

// Retires the folder of a preset already removed from `state`: sets it aside, writes the state,
// removes it after the write or puts it back when the write fails.
Status retire_documents(const PresetPaths& paths, const ContextPresetsState& state, const std::filesystem::path& live,
                        const time::Clock& clock = time::system_clock());

// The points between the steps of a swap, where a crash leaves a state the recovery must handle.
enum class SwapStep {
  kDocumentCopied,  // a document is in the staged folder, the live folder untouched
  kLiveSetAside,    // the live folder is the backup sibling, the staged one not yet live
  kStagedInstalled, // the new folder is live, the presets file not yet written
  kStateWritten,    // the presets file is written, the backup not yet removed
  kLiveRetired,     // a deleted preset's folder is the deleted sibling, the file not yet written
  kRetireWritten,   // the file no longer lists the preset, the deleted sibling not yet removed
};

namespace testing {
// Called on this thread at every step (tests end the process there to stand for a crash).
void set_swap_hook(std::function<void(SwapStep)> hook);
}  // namespace testing

}  // namespace kestro::context::context_presets
