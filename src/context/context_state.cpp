#include "src/context/context_state.h"

#include <utility>

namespace kestro::context {

// The accessors check always, not only in test builds: a slip would let two jobs change the same
// files at once, and the check costs a thread-local read.

ContextPresetsStore::ContextPresetsStore(const async::Sequence& sequence, std::filesystem::path data_directory)
    : checker_(sequence), data_directory_(std::move(data_directory)) {}

Result<context_presets::PresetPaths> ContextPresetsStore::paths() {
  KESTRO_ON_SEQUENCE(checker_);
  return context_presets::PresetPaths::for_app(data_directory_, names_);
}

std::map<std::string, std::filesystem::path>& PickedFiles::paths() {
  KESTRO_ON_SEQUENCE(checker_);
  return paths_;
}

ContextState::ContextState(async::Runtime& runtime, const std::filesystem::path& data_directory)
    : sequence_(runtime, "context"), presets_(sequence_, data_directory), picked_files_(sequence_) {}

}  // namespace kestro::context
