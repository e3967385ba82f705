// The files the user picked for a context, by the id handed to the front end.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "base/async/sequence.h"

namespace kestro::context {

// State object registered at start-up with no picked file. Touched only on the context sequence
// (see context_state.h).
class PickedFiles {
 public:
  explicit PickedFiles(const async::Sequence& sequence) : checker_(sequence) {}
  PickedFiles(const PickedFiles&) = delete;
  PickedFiles& operator=(const PickedFiles&) = delete;

  // The paths of the latest pick by their ids. On the sequence only (checked).
  std::map<std::string, std::filesystem::path>& paths();

 private:
  async::SequenceChecker checker_;
  std::map<std::string, std::filesystem::path> paths_;
};

}  // namespace kestro::context
