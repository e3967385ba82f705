#include "src/storage/sessions/sessions_store.h"

namespace kestro::storage {

SessionsStore::SessionsStore(async::Runtime& runtime) : sequence_(runtime, "sessions"), checker_(sequence_) {}

// The queued jobs touch the members below the sequence: they end before those go.
SessionsStore::~SessionsStore() { stop(async::Sequence::kCloseOnDestroyLimit); }

std::optional<std::set<std::string>>& SessionsStore::known_session_ids() {
  KESTRO_ON_SEQUENCE(checker_);
  return known_session_ids_;
}

sessions_storage::Cache& SessionsStore::cache() {
  KESTRO_ON_SEQUENCE(checker_);
  return cache_;
}

bool SessionsStore::stop(std::chrono::milliseconds limit) { return sequence_.close(limit); }

}  // namespace kestro::storage
