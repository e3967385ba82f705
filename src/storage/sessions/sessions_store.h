// The sessions store's state object. It belongs with the sessions store in src/storage/ and moves
// there with the session commands; start-up registers it from here until then.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kestro::storage {

// State object registered at start-up: unlocked, no known session ids yet. The session commands
// hold its lock for the whole read-modify-write of the stored sessions, on blocking workers.
class SessionsStore {
 public:
  std::mutex& mutex() { return mutex_; }
  // Guarded by mutex(): the ids of the sessions known to exist, once they have been read.
  std::optional<std::set<std::string>>& known_session_ids() { return known_session_ids_; }

 private:
  std::mutex mutex_;  // guards known_session_ids_
  std::optional<std::set<std::string>> known_session_ids_;
};

}  // namespace kestro::storage
