/*
 * Sends a listen session's periodic heartbeats and, in a separate task, ends the session once its
 * allowed time is used up. Each heartbeat round reads the lease, derives the delay from it, waits
 * and sends one control request; an error in the delay or the request ends the session through
 * finish_with_error. Both loops keep rereading the host clock between short sleeps instead of
 * relying on one long timer. The stop signal ends either loop without an error, as the finish
 * signal does for the heartbeat loop.
 */
#include "src/voice/session/heartbeat.h"

#include <algorithm>
#include <utility>

#include "base/async/race.h"
#include "base/async/time.h"
#include "src/voice/session/stop.h"

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

// Until the host clock reaches `due`, looking again at least every second.
asio::awaitable<void> host_time_reached(const time::Clock* clock, std::uint64_t due) {
  while (true) {
    const std::uint64_t now = host_now_ns(*clock);
    if (now >= due) co_return;
    // The minimum is taken on unsigned values before the cast, so a very distant due time cannot
    // overflow the signed duration. With a one-second step, 2.5 s left is slept as 1, 1 and 0.5 s.
    const nanoseconds left(static_cast<nanoseconds::rep>(
        std::min<std::uint64_t>(due - now, static_cast<std::uint64_t>(nanoseconds(kLeaseClockStep).count()))));
    auto sleeping = async::sleep(left);
    co_await std::move(sleeping);
  }
}

// Until a change leaves the reconnecting signal set. Without its sender the clock decides.
asio::awaitable<void> reconnecting_set(async::WatchReceiver<bool>* reconnecting, const time::Clock* clock,
                                       std::uint64_t due) {
  while (true) {
    auto changing = reconnecting->changed();
    Status changed = co_await std::move(changing);
    if (!changed.ok()) {
      // Returning here at once would win the race in heartbeat_due every time and send heartbeats
      // back to back.
      auto waiting = host_time_reached(clock, due);
      co_await std::move(waiting);
      co_return;
    }
    if (*reconnecting->borrow()) co_return;
  }
}

// The wait for the next heartbeat: the due time, the reconnecting signal turning true, or a probe.
asio::awaitable<void> heartbeat_due(std::shared_ptr<CloudSession> session, async::WatchReceiver<bool>* reconnecting,
                                    const time::Clock* clock, nanoseconds delay) {
  const std::uint64_t due = saturating_add_ns(host_now_ns(*clock), delay);
  auto timing = host_time_reached(clock, due);
  auto watching = reconnecting_set(reconnecting, clock, due);
  auto probing = session->probe().notified();
  (void)co_await async::race_fair(std::move(timing), std::move(watching), std::move(probing));
}

bool either_set(const async::WatchReceiver<bool>& stop, const async::WatchReceiver<bool>& finish) {
  return *stop.borrow() || *finish.borrow();
}

asio::awaitable<void> run_session_deadline(ListenContext context, std::string session_id, SessionDeadline deadline,
                                           async::WatchReceiver<bool> stop) {
  const time::Clock& clock = context.clock();
  while (true) {
    if (*stop.borrow()) co_return;
    const std::uint64_t now = host_now_ns(clock);
    // A clock reading before the anchor counts as no time elapsed, since the unsigned subtraction
    // would wrap and use up the limit at once. With 10 minutes remaining at the anchor and 4
    // elapsed, 6 are left.
    const nanoseconds elapsed(
        static_cast<nanoseconds::rep>(now > deadline.anchor_ns ? now - deadline.anchor_ns : 0));
    const nanoseconds left = std::max(nanoseconds{0}, deadline.remaining - elapsed);
    if (left == nanoseconds{0}) break;
    auto sleeping = async::sleep(std::min<nanoseconds>(left, kLeaseClockStep));
    auto stopping = stop.changed();
    auto raced = co_await async::race_fair(std::move(sleeping), std::move(stopping));
    // Index 1 is the stop watcher; its result is not examined, so the end of its channel also ends
    // this task without an error.
    if (raced.index() == 1) co_return;
  }
  std::string error = std::string(kListenSessionLimitPrefix) + std::to_string(deadline.minutes);
  auto finishing = finish_with_error(context, std::move(session_id), std::move(error));
  co_await std::move(finishing);
}

}  // namespace

asio::awaitable<void> run_heartbeat(ListenContext context, std::string session_id,
                                    std::shared_ptr<CloudSession> session, async::WatchReceiver<bool> stop,
                                    async::WatchSender<bool> finish) {
  async::WatchReceiver<bool> finishing = finish.subscribe();
  async::WatchReceiver<bool> reconnecting = session->reconnecting();
  const time::Clock* clock = context.cloud.voice.clock;
  while (true) {
    if (either_set(stop, finishing)) co_return;
    auto reading = session->lease();
    const Lease lease = co_await std::move(reading);
    Result<nanoseconds> delay = lease::heartbeat_delay(lease, *clock);
    // A signal may have been set while the lease was being read; checking before the delay's error
    // keeps a session that is already ending from being reported as failed.
    if (either_set(stop, finishing)) co_return;
    if (!delay.ok()) {
      auto ending = finish_with_error(context, session_id, std::move(delay).error());
      co_await std::move(ending);
      co_return;
    }

    {
      auto stopping = stop.changed();
      auto finished = finishing.changed();
      // The receiver is passed by pointer and lives in this frame, which outlasts the wait.
      auto waiting = heartbeat_due(session, &reconnecting, clock, *delay);
      auto raced = co_await async::race_fair(std::move(stopping), std::move(finished), std::move(waiting));
      if (raced.index() != 2) co_return;
    }
    // The wait can win the race even though finish was set meanwhile, so finish is checked again
    // before sending.
    if (*finishing.borrow()) co_return;

    Status beat;
    {
      auto stopping = stop.changed();
      auto finished = finishing.changed();
      auto beating = session->control(context.cloud, std::string(kHeartbeat));
      // Racing the request against both signals lets a stop end the loop without waiting for the
      // reply.
      auto raced = co_await async::race_fair(std::move(stopping), std::move(finished), std::move(beating));
      if (raced.index() != 2) co_return;
      beat = std::move(std::get<2>(raced));
    }
    if (either_set(stop, finishing)) co_return;
    if (!beat.ok()) {
      auto ending = finish_with_error(context, session_id, std::move(beat).error());
      co_await std::move(ending);
      co_return;
    }
  }
}

void spawn_session_deadline(ListenContext context, std::string session_id, SessionDeadline deadline,
                            async::WatchReceiver<bool> stop) {
  // This copy keeps the scope at hand while the context, with its own pointer to it, is moved into
  // the new task.
  std::shared_ptr<async::TaskScope> tasks = context.tasks;
  tasks->spawn_unless_closing(run_session_deadline(std::move(context), std::move(session_id), deadline, std::move(stop)));
}

}  // namespace kestro::voice
