// The Listen store's state as a test sets it up or reads it: in a job of the store's sequence,
// the test's thread waiting for it.
#pragma once

#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "src/voice/cloud/cloud.h"
#include "src/voice/session/voice_store.h"

namespace kestro::voice {

// The Listen sessions' private parts a test sets up or reads.
class ListenSessionsAccess {
 public:
  static VoiceRuntime& runtime(ListenSessions& sessions) { return sessions.runtime(); }
  static async::Mutex<>& start_turn(ListenSessions& sessions) { return sessions.start_turn_; }
};

// `fn(runtime)` in a job of `store`'s sequence; its value.
template <class F>
auto on_store(VoiceStore& store, F fn) {
  using R = std::invoke_result_t<F&, VoiceRuntime&>;
  auto done = store.sequence().run_sync([&store, &fn]() -> R { return fn(ListenSessionsAccess::runtime(store.sessions())); });
  if (!done.ok()) ADD_FAILURE() << "the Listen store's job did not run: " << done.error();
  if constexpr (!std::is_void_v<R>) return std::move(done).value();
}

// `fn(state)` in a job of the sequence `session`'s state lives on; its value.
template <class F>
auto on_session(CloudSession& session, F fn) {
  using R = std::invoke_result_t<F&, CloudSession::State&>;
  auto done = session.sequence().run_sync([&session, &fn]() -> R { return fn(session.state_on_sequence()); });
  if (!done.ok()) ADD_FAILURE() << "the session's job did not run: " << done.error();
  if constexpr (!std::is_void_v<R>) return std::move(done).value();
}

// A copy of the status.
inline VoiceStatus stored_status(VoiceStore& store) {
  return on_store(store, [](VoiceRuntime& runtime) { return runtime.status; });
}

// Whether a session is installed.
inline bool session_installed(VoiceStore& store) {
  return on_store(store, [](VoiceRuntime& runtime) { return runtime.session.has_value(); });
}

}  // namespace kestro::voice
