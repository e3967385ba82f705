// The state of the context area and the one sequence it lives on.
//
// All of the area's blocking file work runs as jobs of one async::Sequence: the project context
// files, the presets file, the document store with its quota, the preset documents folders and
// their swaps, the picked files. The jobs run one at a time in the order they were queued, so a
// read, change and write of any of these files is one step that no other work interleaves. The
// state below is touched only on that sequence (its accessors check it), and that is the whole of
// the area's synchronisation: there is no lock.
//
// A command reads and checks its arguments first (an argument error is the reply at once, without
// waiting), then queues its whole file work as one job and replies with that job's result. The
// order of the jobs is the order in which the commands asked, first come first served; a command
// whose caller gives up still has its job run in its turn. What a command waits for outside the
// area (the file picker's panel) it waits for before it queues its job, never holding the sequence;
// the job import touches none of this state and does its fetch off the sequence. An upload's
// intake (the PDF probe under its deadline, the Office text) is part of its job, so that a command
// asked during an upload sees the document.
#pragma once

#include <filesystem>
#include <memory>

#include "base/async/runtime.h"
#include "base/async/sequence.h"
#include "src/context/context_presets_store.h"
#include "src/context/picked_files.h"

namespace kestro::context {

class ContextState {
 public:
  ContextState(async::Runtime& runtime, const std::filesystem::path& data_directory);
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  async::Sequence& sequence() { return sequence_; }
  ContextPresetsStore& presets() { return presets_; }
  PickedFiles& picked_files() { return picked_files_; }

 private:
  async::Sequence sequence_;  // first: the state below names it and goes before it
  ContextPresetsStore presets_;
  PickedFiles picked_files_;
};

}  // namespace kestro::context
