// The files the user picked for a context, by the id handed to the front end.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace kestro::context {

// State object registered at start-up with no picked file.
class PickedFiles {
 public:
  std::mutex& mutex() { return mutex_; }
  // Guarded by mutex().
  std::map<std::string, std::filesystem::path>& paths() { return paths_; }

 private:
  std::mutex mutex_;  // guards paths_
  std::map<std::string, std::filesystem::path> paths_;
};

}  // namespace kestro::context
