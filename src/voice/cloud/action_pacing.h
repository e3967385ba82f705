// The pacing of a listen session's cloud actions: question detections ("classification") and
// automatic answers each have a sliding 60-second window whose limit the lease sets. A paced
// action runs as
//
//   auto waiting = wait_for_turn(session, stop, auto_answer, clock);        // room in the window
//   auto running = run_action(session, context, execute, request, recovery, stop, progress);
//   auto recording = completed_turn(session, auto_answer, clock);          // counts for 60 s
//
// wait_for_turn reserves nothing: two waiters released by the same expiry both go on, and the
// window counts an action only once completed_turn records it.
//
// run_action runs one action through the cloud-action executor and rides out what a live session
// meets on the way: a lapsed lease is renewed with a heartbeat, a lost network and a busy platform
// are waited out with the shared backoff (1, 2, 4, 8, then 10 s), an action whose outcome is still
// open is asked for again every second.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/execution.h"
#include "src/voice/cloud/cloud.h"

namespace kestro::cloud_actions {
struct CloudActionsContext;
}

namespace kestro::voice {

// Runs one cloud action of `owner` to its end: the desktop-owned run of the cloud actions
// (pending marker, local result, cancellation when `stop` changes).
using ActionExecutor = std::function<asio::awaitable<Result<cloud_actions::ActionSnapshot>>(
    codec::Uuid owner, cloud_actions::ActionRequest request, std::optional<cloud_actions::VoiceRecovery> recovery,
    async::WatchReceiver<bool> stop, cloud_actions::ProgressSink progress)>;

// The executor of the running application.
ActionExecutor owned_executor(cloud_actions::CloudActionsContext context);

// How many "PLATFORM_UNAVAILABLE" replies run_action waits out before it returns the next one.
inline constexpr int kPlatformRetries = 2;
// The pause before asking again for an action whose outcome is still open.
inline constexpr std::chrono::seconds kPendingActionRetry{1};

// Records a finished action in the window of its class (auto-answer or classification): it counts
// until 60 s from now on `clock`'s monotonic reading.
asio::awaitable<void> completed_turn(std::shared_ptr<CloudSession> session, bool auto_answer,
                                     const time::Clock* clock);

// Waits until the window of the class admits one more action under the lease's current limit,
// reading limit and window afresh after each wait. ACTION_CANCELLED when `stop` is true or
// changes; INVALID_RATE_LIMIT when the lease's limit for the class is 0.
asio::awaitable<Status> wait_for_turn(std::shared_ptr<CloudSession> session, async::WatchReceiver<bool> stop,
                                      bool auto_answer, const time::Clock* clock);

// Runs `request` for the session's owner with `execute` until it ends:
// - LISTEN_LEASE_REQUIRED: the lease window closes, the session is marked reconnecting and a
//   heartbeat renews the lease (its failure is returned); then, after the shared backoff, again;
// - PLATFORM_UNAVAILABLE: again after the shared backoff, at most twice; the third is returned;
// - NETWORK_UNAVAILABLE: the lease window closes, the session is marked reconnecting, and again
//   after the shared backoff, for as long as `stop` allows;
// - CLOUD_ACTION_PENDING: again after 1 s;
// - anything else (success included) is returned as it is.
// ACTION_CANCELLED when `stop` is true or changes before or between the runs.
asio::awaitable<Result<cloud_actions::ActionSnapshot>> run_action(
    std::shared_ptr<CloudSession> session, CloudContext context, ActionExecutor execute,
    cloud_actions::ActionRequest request, std::optional<cloud_actions::VoiceRecovery> recovery,
    async::WatchReceiver<bool> stop, cloud_actions::ProgressSink progress);

}  // namespace kestro::voice
