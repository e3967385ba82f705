// State of the context presets.
#pragma once

#include <filesystem>

#include "base/async/sequence.h"
#include "base/core/result.h"
#include "src/context/context_presets.h"
#include "src/context/context_presets_state.h"

namespace kestro::context {

// State object registered at start-up: where the presets are, and the numbers of the unique names
// made for them. The presets file and the preset documents folders are read and written only
// through the paths it hands out, and only on the context sequence (see context_state.h).
class ContextPresetsStore {
 public:
  ContextPresetsStore(const async::Sequence& sequence, std::filesystem::path data_directory);
  ContextPresetsStore(const ContextPresetsStore&) = delete;
  ContextPresetsStore& operator=(const ContextPresetsStore&) = delete;

  // The presets paths, naming through this store. On the sequence only (checked).
  Result<context_presets::PresetPaths> paths();

 private:
  async::SequenceChecker checker_;
  std::filesystem::path data_directory_;
  context_presets::NameSequence names_;
};

}  // namespace kestro::context
