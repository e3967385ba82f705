// The sessions store's state object, registered with the application at start-up and shared by
// the session commands and the removal of a deleted account's sessions.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kestro::storage {

// The mutex every session command (and remove_account_sessions_blocking) holds for its whole
// read-modify-write of the stored sessions, on blocking workers; it is the outermost lock of the
// sessions store, taken before the sessions cache lock. Beside it, the ids of the sessions in the
// document last initialised or written: absent until the first successful initialisation or
// mutation batch, then replaced after each.
class SessionsStore {
 public:
  std::mutex& mutex() { return mutex_; }
  // Guarded by mutex().
  std::optional<std::set<std::string>>& known_session_ids() { return known_session_ids_; }

 private:
  std::mutex mutex_;  // guards known_session_ids_
  std::optional<std::set<std::string>> known_session_ids_;
};

}  // namespace kestro::storage
