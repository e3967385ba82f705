// The sign-out marker: a sign-out must not be undone by a crash. Once one has begun, the file
// `signed-out` in the application data directory (a random UUID, no line end) and the flag
// `pending` say so, and no access token is handed out until the sign-out's deletions are done.
// The next start finds the file and finishes the sign-out; a newly persisted session clears it.
//
// A plain value without a lock of its own: the platform store keeps it as state of its sequence.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.h"

namespace kestro::platform {

class SignedOut {
 public:
  // The marker's path, set once at start-up; a later value is dropped. Until it is set, set()
  // writes nothing and marker() and clear() answer none.
  void set_path(std::filesystem::path path);
  std::optional<std::filesystem::path> path() const;

  // Sets `pending`, then writes a new UUID v4 as the whole file (its folder made first);
  // kStorageUnavailable when the write fails, with `pending` left set for the rest of the run.
  Status set();
  // The marker's text, trimmed; none when there is no file; an empty text when the file exists
  // but cannot be read (it counts as present).
  std::optional<std::string> marker() const;
  // Clears `pending`, then deletes the file. None when no marker remains; the marker's text when
  // the file could not be deleted (that failure is logged).
  std::optional<std::string> clear();

  // Set while a sign-out is unfinished; read by every token request.
  bool pending() const { return pending_; }
  // Start-up found the file, or a sign-out has begun and writes it next.
  void mark_pending() { pending_ = true; }

 private:
  bool pending_ = false;
  std::optional<std::filesystem::path> path_;
};

}  // namespace kestro::platform
