// A sessions store on a runtime of its own, and the way tests reach it: the session functions and
// the store's state are used on the store's sequence only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/async/runtime.h"
#include "src/storage/sessions/sessions_store.h"

namespace kestro::storage::testing {

// A member of a fixture declared before anything that holds the store, so that it outlives it.
class StoreRuntime {
 public:
  async::Runtime& runtime() { return runtime_; }
  std::shared_ptr<SessionsStore> make_store() { return std::make_shared<SessionsStore>(runtime_); }

 private:
  async::Runtime runtime_{async::RuntimeOptions{.async_threads = 1}};
};

// Runs `fn` as a job of the store's sequence and gives its value (its own Result, when it returns
// one).
template <class F>
auto on_sequence(SessionsStore& store, F fn) {
  return store.sequence().run_sync(std::move(fn));
}

// The store's known session ids.
inline std::optional<std::set<std::string>> known_ids(SessionsStore& store) {
  return on_sequence(store, [&store] { return store.known_session_ids(); }).value();
}

// Replaces the store's known session ids.
inline void set_known_ids(SessionsStore& store, std::optional<std::set<std::string>> ids) {
  on_sequence(store, [&store, &ids] { store.known_session_ids() = std::move(ids); }).value();
}

}  // namespace kestro::storage::testing
