// Admission: turns a started Listen session into an admitted one. Under the start lock it ends a
// platform session an earlier run left open, writes the recovery marker of this session, obtains
// the lease (retrying network and transient failures), checks it, and opens the lease window that
// lets captured audio through; then it installs the session client in the session's record,
// publishes the credit budget and the listen limit, and starts the heartbeat, the listen-limit
// timer and the reconnect warning watcher in the context's task scope.
//
// It never changes the phase and never reports its own failures: it returns them, and the
// transcript intake ends the session with them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/voice/session/listen_context.h"

namespace kestro::voice {

inline constexpr std::string_view kInvalidSession = "INVALID_SESSION";

// Runs once per session, inside the transcript intake. `stop` and `finish` are the session's
// signals (admission only hands `finish` on to the heartbeat); `turn` is the session's turn
// notification, woken when the platform is reachable again.
asio::awaitable<Status> admit_listening(ListenContext context, std::string session_id, codec::Uuid owner,
                                        async::WatchReceiver<bool> stop, async::WatchSender<bool> finish,
                                        std::shared_ptr<async::Notify> turn);

// Sets the status's listen limit and emits it, while the status belongs to `session_id`.
asio::awaitable<void> update_listen_limit(VoiceContext context, std::string session_id, SessionDeadline deadline);

// The reconnect warning watcher: shows NETWORK_UNAVAILABLE while the client reconnects and takes
// it away when it stops, waking one waiter of `turn` then. Only changes are acted on; ends with
// the stop signal or the client's reconnecting signal.
asio::awaitable<void> watch_reconnect(VoiceContext context, std::string session_id, async::WatchReceiver<bool> stop,
                                      async::WatchReceiver<bool> reconnecting, std::shared_ptr<async::Notify> turn);

}  // namespace kestro::voice
