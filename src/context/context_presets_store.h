// State of the context presets.
#pragma once

#include <mutex>

namespace kestro::context {

// State object registered at start-up, holding only the presets' lock. Every read and write of the
// presets file and of the preset documents folders happens under it. A plain blocking lock, taken
// on blocking workers (or the caller's own thread) only: after the command turn, before the
// context update lock and the document store's WRITE.
class ContextPresetsStore {
 public:
  std::mutex& lock() { return lock_; }

 private:
  std::mutex lock_;
};

}  // namespace kestro::context
