/*
 * Copies, installs, replaces and retires the documents folders of presets so that a folder and the
 * presets file change together. A replacement copies the documents into a staged sibling, edits
 * the state in memory, exchanges the folders by moves and then writes the state; the outcome of
 * that write decides whether the old folder is removed or put back. A retirement works the same
 * way without a new folder. Temporary names and document ids come from the one NameSequence handed
 * through, and reach reports each step passed to the test hook.
 */
#include "src/context/preset_swaps.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "base/core/os_error.h"
#include "base/text/utf8.h"
#include "src/context/context_presets.h"
#include "src/context/job_context.h"
#include "src/context/materials_storage.h"
#include "src/context/project_context_store.h"
#include "base/files/local_files.h"

namespace kestro::context::context_presets {

namespace {

namespace fs = std::filesystem;

// Per thread, so a hook fires only for swaps run on the thread that set it; empty by default,
// which makes reach do nothing.
thread_local std::function<void(SwapStep)> swap_hook;

void reach(SwapStep step) {
  if (swap_hook) swap_hook(step);
}

// lstat does not follow links, so a dangling symbolic link at the path counts as present and is
// moved aside too.
bool entry_present(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The extension of a stored document name: ASCII letters and digits after its last dot.
std::optional<std::string> plain_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "cv.pdf" gives "pdf" and "a.tar.gz" gives "gz"; "notes", ".pdf" and "cv." give nothing.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  for (char c : extension) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
  }
  return std::string(extension);
}

}  // namespace

namespace testing {
void set_swap_hook(std::function<void(SwapStep)> hook) { swap_hook = std::move(hook); }
}  // namespace testing

Status validate_context_limits(const ProjectContext& context) {
  // The link is measured in bytes but the description in Unicode scalars, so an "é" counts twice
  // in the first and once in the second.
  if (context.job.link.size() > kMaxJobLinkBytes || text::scalar_count(context.job.description) > kMaxJobDescriptionChars) {
    return Err(kJobTooLarge);
  }
  if (text::scalar_count(context.customInstructions) > kMaxInstructionsChars) return Err(kInstructionsLimit);
  if (context.materials.size() > kMaxMaterials) return Err(kDocumentsLimit);
  std::uint64_t total = 0;
  for (const ProjectMaterial& material : context.materials) {
    // Comparing with the room left avoids a sum that could wrap: total never exceeds the limit, so
    // the subtraction cannot go below zero. With 20,000,000 bytes counted, 6,214,400 remain and a
    // document of 6,214,401 is refused.
    if (material.sizeBytes > kMaxTotalMaterialBytes - total) return Err(kDocumentsSizeLimit);
    total += material.sizeBytes;
  }
  return {};
}

Result<ProjectContext> copy_snapshot(const fs::path& data_directory, const ProjectContext& context,
                                     const fs::path& source, const fs::path& target, NameSequence& names) {
  KESTRO_TRY(validate_context_limits(context));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return os_err(ec.value());
  ProjectContext snapshot = context;
  snapshot.materials.clear();
  snapshot.presetId.reset();
  snapshot.presetModified = false;
  snapshot.repaired = false;
  for (const ProjectMaterial& material : context.materials) {
    const std::string id = unique_name(kMaterialPrefix, names);
    // The name is joined to `source` below, so anything but a plain file name is refused first.
    if (!project_context::is_plain_file_name(material.localFileName)) return Err(kInvalidMaterialName);
    const auto extension = plain_extension(material.localFileName);
    if (!extension) return Err(kInvalidMaterialExtension);
    const std::string local_file_name = id + "." + *extension;
    KESTRO_TRY(materials_storage::copy(data_directory, source / material.localFileName, target / local_file_name));
    snapshot.materials.push_back({id, material.fileName, material.mimeType, local_file_name, material.sizeBytes});
    reach(SwapStep::kDocumentCopied);
  }
  return snapshot;
}

Result<std::optional<fs::path>> install_staged_directory(const fs::path& staged, const fs::path& live,
                                                         NameSequence& names) {
  const auto parent = files::parent_directory(live);
  if (!parent) return Err(kNoMaterialParent);
  std::error_code ec;
  fs::create_directories(*parent, ec);
  if (ec) return os_err(ec.value());
  const fs::path backup = KESTRO_TRY(temporary_sibling(live, SwapKind::kBackup, names));
  bool moved = false;
  if (entry_present(live)) {
    KESTRO_TRY(files::move_directory(live, backup));
    moved = true;
    reach(SwapStep::kLiveSetAside);
  }
  const Status installed = files::move_directory(staged, live);
  if (!installed.ok()) {
    // Without this move a failed install would leave the preset with no live folder.
    if (moved) (void)files::move_directory(backup, live);
    return Err(installed.error());
  }
  reach(SwapStep::kStagedInstalled);
  if (moved) return std::optional<fs::path>(backup);
  return std::optional<fs::path>();
}

void rollback_directory(const fs::path& live, const std::optional<fs::path>& backup) {
  remove_tree(live);
  if (backup) (void)files::move_directory(*backup, live);
}

Status replace_documents(const PresetPaths& paths, ContextPresetsState& state, const fs::path& live,
                         const ProjectContext& context, const fs::path& source,
                         const std::function<void(ProjectContext snapshot)>& change, const time::Clock& clock) {
  const fs::path staged = KESTRO_TRY(temporary_sibling(live, SwapKind::kStaged, *paths.names));
  const auto data_directory = files::parent_directory(paths.state_file);
  if (!data_directory) return Err(kInvalidStorage);
  auto snapshot = copy_snapshot(*data_directory, context, source, staged, *paths.names);
  if (!snapshot.ok()) {
    remove_tree(staged);
    return Err(snapshot.error());
  }
  // `state` changes here, before the folders do: after a failed install or write it still holds
  // the new snapshot, so the caller must drop it rather than write it later.
  change(std::move(snapshot).value());
  const std::optional<fs::path> backup = KESTRO_TRY(install_staged_directory(staged, live, *paths.names));
  const Status written = write_state(paths.state_file, state, clock);
  if (!written.ok()) {
    rollback_directory(live, backup);
    return written;
  }
  reach(SwapStep::kStateWritten);
  // Only now is the old folder unneeded: until the write succeeded it was the copy that matched
  // the file.
  if (backup) remove_tree(*backup);
  return {};
}

Status retire_documents(const PresetPaths& paths, const ContextPresetsState& state, const fs::path& live,
                        const time::Clock& clock) {
  // Stays empty when there is no live folder; the state is then written with nothing to put back
  // or remove.
  std::optional<fs::path> deleted;
  if (entry_present(live)) {
    const fs::path aside = KESTRO_TRY(temporary_sibling(live, SwapKind::kDeleted, *paths.names));
    KESTRO_TRY(files::move_directory(live, aside));
    deleted = aside;
    reach(SwapStep::kLiveRetired);
  }
  const Status written = write_state(paths.state_file, state, clock);
  if (!written.ok()) {
    if (deleted) (void)files::move_directory(*deleted, live);
    return written;
  }
  reach(SwapStep::kRetireWritten);
  if (deleted) remove_tree(*deleted);
  return {};
}

}  // namespace kestro::context::context_presets
