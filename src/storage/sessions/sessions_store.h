// The sessions store's state object, registered with the application at start-up and shared by
// the session commands and the removal of a deleted account's sessions.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "base/async/runtime.h"
#include "base/async/sequence.h"
#include "src/storage/sessions/sessions_storage.h"

namespace kestro::storage {

// Every read-modify-write of the stored sessions (each session command, the removal of a deleted
// account's sessions) runs as one job of sequence(), so they run one at a time, in the order they
// were posted. The state here belongs to that sequence: the ids of the sessions in the document
// last initialised or written (absent until the first successful initialisation or mutation
// batch, then replaced after each) and the cache of the sessions document. In test builds its
// accessors abort when called off the sequence.
class SessionsStore {
 public:
  explicit SessionsStore(async::Runtime& runtime);
  ~SessionsStore();  // stop(async::Sequence::kCloseOnDestroyLimit)
  SessionsStore(const SessionsStore&) = delete;
  SessionsStore& operator=(const SessionsStore&) = delete;

  // Any thread.
  async::Sequence& sequence() { return sequence_; }

  // Only on sequence().
  std::optional<std::set<std::string>>& known_session_ids();
  sessions_storage::Cache& cache();

  // Refuses new jobs and lets the queued ones (writes included) run to their end, waiting for
  // them at most `limit`. True when they all ended. Any thread; idempotent.
  bool stop(std::chrono::milliseconds limit);

 private:
  async::Sequence sequence_;
  async::SequenceChecker checker_;
  std::optional<std::set<std::string>> known_session_ids_;
  sessions_storage::Cache cache_;
};

}  // namespace kestro::storage
