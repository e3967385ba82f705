/*
 * Lets a session's cloud actions through at the pace its lease allows and repeats those that fail
 * for a passing reason. wait_for_turn asks the session how long its rate window is full and sleeps
 * that long, run_action calls an executor in a loop and picks the next pause from the error text,
 * and completed_turn writes the finished action into the window that wait_for_turn reads. The
 * session is the shared state: losing the lease or the network closes its lease window and marks
 * it as reconnecting. The waits and runs are given the stop signal, so a stop ends them early.
 */
#include "src/voice/cloud/action_pacing.h"

#include <utility>

#include "base/async/race.h"
#include "base/async/time.h"
#include "src/account/errors.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/owned_run.h"
#include "src/voice/cloud/event_upload.h"
#include "src/voice/cloud/reconnect.h"

namespace kestro::voice {
namespace {

using cloud_actions::ActionSnapshot;
using std::chrono::nanoseconds;

// Takes its arguments by value so that they live in the coroutine's own frame until the run ends,
// however long the caller's copies last.
asio::awaitable<Result<ActionSnapshot>> run_owned_for_session(cloud_actions::CloudActionsContext context, codec::Uuid owner,
                                                         cloud_actions::ActionRequest request,
                                                         std::optional<cloud_actions::VoiceRecovery> recovery,
                                                         async::WatchReceiver<bool> stop,
                                                         cloud_actions::ProgressSink progress) {
  auto running = cloud_actions::run_owned(std::move(context), owner, std::move(request), std::move(recovery),
                                          std::move(stop), std::move(progress));
  auto ran = co_await std::move(running);
  co_return ran;
}

// With the bound at 0, the next renew_window sees a lapsed window and starts a new since_ns, so
// the gap is not counted as covered.
void lapse_lease_window(CloudSession& session) {
  session.window()->until_ns.store(0, std::memory_order_release);
  session.set_reconnecting(true);
}

// A heartbeat raced against a change of `stop`.
asio::awaitable<Status> renew_lease_for_action(std::shared_ptr<CloudSession> session, CloudContext context,
                                    async::WatchReceiver<bool> stop) {
  // A heartbeat cut short by a stop stays in the session's book as the unconfirmed control, and
  // the next control sends it again under the same number.
  auto renewing = session->control(std::move(context), std::string(kHeartbeat));
  auto stopping = stop.changed();
  auto raced = co_await async::race_fair(std::move(renewing), std::move(stopping));
  if (raced.index() == 1) co_return Err(std::string(kActionCancelled));
  co_return std::move(std::get<0>(raced));
}

}  // namespace

ActionExecutor owned_executor(cloud_actions::CloudActionsContext context) {
  // The lambda copies its context on each call instead of moving it out, because run_action calls
  // the same executor again for every retry.
  return [context = std::move(context)](codec::Uuid owner, cloud_actions::ActionRequest request,
                                        std::optional<cloud_actions::VoiceRecovery> recovery,
                                        async::WatchReceiver<bool> stop, cloud_actions::ProgressSink progress) {
    return run_owned_for_session(context, owner, std::move(request), std::move(recovery), std::move(stop),
                            std::move(progress));
  };
}

asio::awaitable<void> completed_turn(std::shared_ptr<CloudSession> session, bool auto_answer,
                                     const time::Clock* clock) {
  // The clock is read here, before the job is queued on the session's sequence, so a busy sequence
  // does not lengthen the time the action counts.
  auto recording = session->record_turn(auto_answer, clock->monotonic());
  co_await std::move(recording);
}

asio::awaitable<Status> wait_for_turn(std::shared_ptr<CloudSession> session, async::WatchReceiver<bool> stop,
                                      bool auto_answer, const time::Clock* clock) {
  while (true) {
    // Reads the value itself, because changed() waits for a change and a stop that is already true
    // need not bring another.
    if (*stop.borrow()) co_return Err(std::string(kActionCancelled));
    nanoseconds delay{0};
    {
      // With a limit of 2 and actions recorded at 10 s and 30 s, a question at 40 s gives 30 s,
      // since the older one counts until 70 s.
      auto asking = session->turn_delay(auto_answer, clock->monotonic());
      auto stopping = stop.changed();
      auto raced = co_await async::race_fair(std::move(asking), std::move(stopping));
      if (raced.index() == 1) co_return Err(std::string(kActionCancelled));
      delay = KESTRO_CO_TRY(std::move(std::get<0>(raced)));
    }
    // Only a delay of zero lets the action through. After a sleep the loop asks again, as a
    // heartbeat may have changed the limit or another action may have been recorded meanwhile.
    if (delay == nanoseconds{0}) co_return Status{};
    auto sleeping = async::sleep(delay);
    auto stopping = stop.changed();
    auto raced = co_await async::race_fair(std::move(sleeping), std::move(stopping));
    if (raced.index() == 1) co_return Err(std::string(kActionCancelled));
  }
}

asio::awaitable<Result<ActionSnapshot>> run_action(std::shared_ptr<CloudSession> session, CloudContext context,
                                                   ActionExecutor execute, cloud_actions::ActionRequest request,
                                                   std::optional<cloud_actions::VoiceRecovery> recovery,
                                                   async::WatchReceiver<bool> stop,
                                                   cloud_actions::ProgressSink progress) {
  // One backoff serves the lease, platform and network cases and is not restarted between them: a
  // lapsed lease waits 1 s and a network loss right after it 2 s.
  std::optional<nanoseconds> backoff;
  // Counts over the whole call. Two busy replies, a network loss and then a third busy reply still
  // return that third one.
  int platform_retries = 0;
  while (true) {
    if (*stop.borrow()) co_return Err(std::string(kActionCancelled));
    // Request, recovery, stop and progress are copied, not moved, so the next round can pass them
    // again.
    auto running = execute(session->owner(), request, recovery, stop, progress);
    Result<ActionSnapshot> ran = co_await std::move(running);
    if (ran.ok()) co_return ran;
    const std::string& error = ran.error();
    nanoseconds pause{0};
    if (error == kListenLeaseRequired) {
      lapse_lease_window(*session);
      auto renewing = renew_lease_for_action(session, context, stop);
      Status renewed = co_await std::move(renewing);
      // A failed heartbeat ends the action here, even when its error is a lost network; it does
      // not reach the network case below.
      KESTRO_CO_TRY(std::move(renewed));
      // Not at once: a platform that keeps refusing a lease it has just renewed would otherwise
      // be asked again and again without a pause.
      pause = reconnect::next_backoff(backoff);
    } else if (error == kPlatformUnavailable && platform_retries < kPlatformRetries) {
      ++platform_retries;
      pause = reconnect::next_backoff(backoff);
    } else if (error == platform::kNetworkUnavailable) {
      // No heartbeat is sent in this case. If the lease has run out by the next run, that run's
      // error leads to the renewal above.
      lapse_lease_window(*session);
      pause = reconnect::next_backoff(backoff);
    } else if (error == cloud_actions::kCloudActionPending) {
      // The fixed pause leaves the backoff as it was, so polling for an outcome does not slow down
      // later recoveries.
      pause = kPendingActionRetry;
    } else {
      co_return ran;
    }
    auto waiting = reconnect::wait(pause, stop);
    Status waited = co_await std::move(waiting);
    KESTRO_CO_TRY(std::move(waited));
  }
}

}  // namespace kestro::voice
