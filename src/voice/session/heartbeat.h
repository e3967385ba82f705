// The two tasks that keep an admitted session within its lease: the heartbeat renews the lease
// half-way through each span (at once when the client reconnects or the transcription side asks
// with a probe), and the listen-limit timer ends the session when the limit granted at admission
// runs out. Both read the host clock, which counts through a system sleep, and sleep at most 1 s
// at a time, so a due heartbeat or a reached limit is acted on within about a second of waking.
// Either ends the session through finish_with_error when it cannot go on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "src/voice/session/listen_context.h"

namespace kestro::voice {

// The longest sleep of either task before it looks at the host clock again.
inline constexpr std::chrono::seconds kLeaseClockStep{1};

// The heartbeat task of an admitted session. A change of the stop or the finish signal ends it
// at once, with no request and no status change; no heartbeat is sent at start.
asio::awaitable<void> run_heartbeat(ListenContext context, std::string session_id,
                                    std::shared_ptr<CloudSession> session, async::WatchReceiver<bool> stop,
                                    async::WatchSender<bool> finish);

// Spawns the listen-limit timer in the context's task scope: at the limit the session ends with
// "LISTEN_SESSION_LIMIT:<minutes>"; a stop ends the timer quietly.
void spawn_session_deadline(ListenContext context, std::string session_id, SessionDeadline deadline,
                            async::WatchReceiver<bool> stop);

}  // namespace kestro::voice
