/*
 * Turns the end of a cloud action into the coordinator's next step and supplies the waits between
 * steps. A finished run goes through classify, which yields an outcome to act on or a fatal code.
 * The timed waits and the quiet-time watch are coroutines meant to be raced against other work, so
 * a stop signal can cut them short. Nothing here keeps state between calls.
 */
#include "src/voice/coordinator.h"

#include "src/voice/reconnect.h"

namespace kestro::voice {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// An empty result means the code is neither worth a retry nor a plain unavailability; classify
// then makes it fatal.
std::optional<CloudOutcome> error_outcome(std::string code) {
  if (code == kServiceUnavailable || code == cloud_actions::kRateLimited || code == cloud_actions::kActionSlotBusy) {
    return CloudOutcome(outcome::Retry{std::move(code)});
  }
  if (code == kPlatformUnavailable) return CloudOutcome(outcome::Unavailable{std::move(code)});
  return std::nullopt;
}

// True means try again, false means a stop was asked for. A rate limit waits 5 s, a busy slot or
// unavailable service 1 s, and other codes do not wait at all.
asio::awaitable<bool> pause_before_retry(std::string code, async::WatchReceiver<bool> stop) {
  std::chrono::nanoseconds delay{0};
  if (code == cloud_actions::kRateLimited) delay = std::chrono::seconds{5};
  else if (code == kServiceUnavailable || code == cloud_actions::kActionSlotBusy) delay = std::chrono::seconds{1};
  if (delay == std::chrono::nanoseconds{0}) co_return !*stop.borrow();
  if (*stop.borrow()) co_return false;
  auto sleeping = async::sleep(delay);
  auto stopping = stop.wait_for([](bool stopped) { return stopped; });
  auto woke = co_await async::race_fair(std::move(sleeping), std::move(stopping));
  // The stop wait may also end with a failure, which is no stop by itself: the signal's last value
  // then decides below.
  if (woke.index() == 1 && std::get<1>(woke).ok()) co_return false;
  co_return !*stop.borrow();
}

json::Value detection_record(const DetectionRecord& record) {
  // An absent value is written as null, so the key stays in the record.
  json::Value deferred = record.deferred_for_ms ? json::Value(*record.deferred_for_ms) : json::Value(nullptr);
  return json::Value{{"schemaVersion", 1},
                     {"eventType", kDetectionDecisionEvent},
                     {"timestampUnixMs", record.timestamp_unix_ms},
                     {"sessionId", record.session_id.to_string()},
                     {"actionId", record.action_id.to_string()},
                     {"decision", record.decision},
                     {"questionCount", static_cast<std::uint64_t>(record.question_count)},
                     {"afterSeq", record.window.after},
                     {"throughSeq", record.window.through + 1},
                     {"atCapacity", record.window.ready},
                     {"finalCall", optional_text(record.final_reason)},
                     {"deferredForMs", deferred},
                     {"requestMs", record.request_ms},
                     {"errorCode", optional_text(record.error_code)}};
}

namespace coordinator_detail {

Detected classify(Result<cloud_actions::ActionSnapshot> ran, const codec::Uuid& action_id) {
  Detected out;
  out.action_id = action_id;
  if (ran.ok()) {
    out.outcome = cloud_outcome(std::move(ran).value());
    return out;
  }
  std::string code = std::move(ran).error();
  // Passes a copy, because the code is still needed as the fatal one when no outcome fits.
  out.outcome = error_outcome(code);
  if (!out.outcome) out.fatal = std::move(code);
  return out;
}

// A due time already reached returns at once; with due at 1500 and now at 1200 it sleeps for 300.
asio::awaitable<void> sleep_until(const time::Clock* clock, Nanos due) {
  const Nanos now = clock->monotonic();
  if (due <= now) co_return;
  auto sleeping = async::sleep(due - now);
  co_await std::move(sleeping);
}

// Drops the wait's result, so a failed wait ends this the same way as a stop.
asio::awaitable<void> stopped(async::WatchReceiver<bool> stop) {
  auto waiting = stop.wait_for([](bool stopped) { return stopped; });
  (void)co_await std::move(waiting);
}

asio::awaitable<void> forever() {
  async::Notify never;
  auto waiting = never.notified();
  co_await std::move(waiting);
}

// Never returns by itself: after signalling it stays suspended, so whoever runs it has to drop it.
asio::awaitable<void> watch_while_quiet(async::WatchReceiver<bool> stop, std::shared_ptr<async::Notify> turn,
                                        async::WatchSender<bool> stop_early, std::shared_ptr<Woken> woken) {
  auto stopping = stopped(stop);
  auto turning = turn->notified();
  auto woke = co_await async::race(std::move(stopping), std::move(turning));
  *woken = woke.index() == 0 ? Woken::stopped : Woken::turn;
  // The reason is stored before this signal, so code that reacts to the signal finds it already
  // set.
  stop_early.send_replace(true);
  auto waiting = forever();
  co_await std::move(waiting);
}

}  // namespace coordinator_detail
}  // namespace kestro::voice
