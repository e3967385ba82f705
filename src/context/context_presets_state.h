// The context presets file and the records that describe presets.
//
//   <data>/context-presets.json                       {"presets": [StoredContextPreset...]}
//   <data>/context-preset-materials/<presetId>/        the documents of one preset
//
// The presets file is the only store: every operation reads it whole, changes the records in
// memory and writes it whole again, all on the context sequence (see ContextPresetsStore).
// Reading is tolerant: a missing file (only "not found" counts as missing) gives the built-in
// preset alone, a file that is not JSON is moved aside, an entry that cannot be read is kept as it
// was and written back behind the readable ones, and an entry that reads only without its mode is
// repaired (the next write keeps a backup of the file first). A read never writes the presets
// file, but it brings each preset's documents folder back in line with the file when an
// interrupted swap left hidden copies beside it (see recover_material_directories).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/record.h"
#include "base/time/clock.h"
#include "src/context/context_presets.h"
#include "src/context/project_context.h"

namespace kestro::context::context_presets {

inline constexpr std::string_view kStateFileName = "context-presets.json";
inline constexpr std::string_view kDefaultPresetId = "preset-default";
inline constexpr std::string_view kDefaultPresetName = "Default";
inline constexpr std::size_t kMaxNameChars = 80;

struct PresetPaths {
  // <data>/context-preset-materials: one folder per preset, named by its id.
  std::filesystem::path materials_root;
  // <data>/context-presets.json
  std::filesystem::path state_file;
  // Numbers the names of new presets, documents and swap folders; never null.
  NameSequence* names = nullptr;

  // The paths below the application data directory, naming through `names`; fails when there is
  // no data directory.
  static Result<PresetPaths> for_app(const std::filesystem::path& data_directory, NameSequence& names);

  // The live documents folder of a preset (the id is not checked here).
  std::filesystem::path live_folder(std::string_view preset_id) const { return materials_root / std::string(preset_id); }
};

struct StoredContextPreset {
  bool builtIn = false;
  // Presets hold no presetId and presetModified false in their own context.
  ProjectContext context;
  // Decimal Unix milliseconds.
  std::string createdAt;
  std::string id;
  std::string name;
  std::string updatedAt;

  bool operator==(const StoredContextPreset&) const = default;

  static constexpr auto describe() {
    using P = StoredContextPreset;
    return json::record("StoredContextPreset", json::field(&P::builtIn, "builtIn").optional(),
                        json::field(&P::context, "context"), json::field(&P::createdAt, "createdAt"),
                        json::field(&P::id, "id"), json::field(&P::name, "name"),
                        json::field(&P::updatedAt, "updatedAt"));
  }
};

struct ContextPresetsState {
  // Readable presets, in file order.
  std::vector<StoredContextPreset> presets;
  // Entries that could not be read, as they were in the file; written back after the presets.
  std::vector<json::Value> unreadable;
  // Some entry was read only after dropping its mode: the next write backs the file up first.
  bool repaired = false;

  // The strict whole-file form: every entry must read. Used for leftover copies of the file.
  static constexpr auto describe() {
    using S = ContextPresetsState;
    return json::record("ContextPresetsState", json::field(&S::presets, "presets").optional());
  }
};

struct ContextPresetSummary {
  std::string createdAt;
  bool hasInstructions = false;
  std::string id;
  bool isBuiltIn = false;
  std::uint64_t materialCount = 0;
  std::string name;
  std::string updatedAt;

  static ContextPresetSummary from(const StoredContextPreset& preset);

  static constexpr auto describe() {
    using S = ContextPresetSummary;
    return json::record("ContextPresetSummary", json::field(&S::createdAt, "createdAt"),
                        json::field(&S::hasInstructions, "hasInstructions"), json::field(&S::id, "id"),
                        json::field(&S::isBuiltIn, "isBuiltIn"), json::field(&S::materialCount, "materialCount"),
                        json::field(&S::name, "name"), json::field(&S::updatedAt, "updatedAt"));
  }
};

// The built-in preset "Default": the default context, times "0", no documents folder.
StoredContextPreset default_preset();

// The state of a missing presets file: the built-in preset alone.
ContextPresetsState default_state();

// Reads the presets file (see the top of this file). Blocking; call it on the context sequence.
Result<ContextPresetsState> read_state(const PresetPaths& paths, const time::Clock& clock = time::system_clock());

// Restores preset documents folders from the hidden copies an interrupted swap left behind.
// Part of read_state.
void recover_material_directories(const PresetPaths& paths, const ContextPresetsState& state);

// Writes the whole state: the presets, then the unreadable entries. After a repaired read, the
// old file is copied to a backup name first; when that fails nothing is written.
Status write_state(const std::filesystem::path& state_file, const ContextPresetsState& state,
                   const time::Clock& clock = time::system_clock());

// Creates the parent folder when needed and writes the file crash-safely.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// The trimmed name; refuses an empty one and one of more than 80 characters.
Result<std::string> normalize_name(std::string_view name);

// Refuses a name that a readable preset other than `except_id` bears, ignoring letter case.
Status ensure_unique_name(const std::vector<StoredContextPreset>& presets, std::string_view name,
                          const std::string* except_id = nullptr);

// "<name> copy", "<name> copy 2", ...: the first free one, shortened to at most 80 characters.
std::string duplicate_name(const std::vector<StoredContextPreset>& presets, std::string_view source_name);

// Whole milliseconds since the epoch in decimal; "0" before the epoch.
std::string current_timestamp(const time::Clock& clock = time::system_clock());

// One more than `previous` (an unsigned 128-bit decimal, one leading "+" allowed, anything else
// 0), or the current time when that is later.
std::string timestamp_after(std::string_view previous, const time::Clock& clock = time::system_clock());

// The readable presets for the front end: built-in first, then by creation time, then by id.
std::vector<ContextPresetSummary> summaries(const ContextPresetsState& state);

}  // namespace kestro::context::context_presets
