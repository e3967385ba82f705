// The retry shape every listen request shares: each attempt has a time limit (its expiry counts as
// NETWORK_UNAVAILABLE), the waits between attempts go 1, 2, 4, 8 and then 10 s, NETWORK_UNAVAILABLE
// is retried for as long as the session is not stopped, and the transient platform codes are
// retried only within a budget counted from the first of them. A stop of the session ends every
// wait and attempt with ACTION_CANCELLED.
//
//   auto attempt = [ctx] { return request(ctx, path, body, owner); };
//   auto retrying = reconnect::retry<Lease>(attempt, 10s, 10s, stop, on_lost_contact, clock);
//   auto opened = co_await std::move(retrying);
//
// Every wait runs on the timers of the calling task's runtime; the instants come from `clock`,
// which must be the clock those timers read.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/errors.h"
#include "base/async/race.h"
#include "base/async/time.h"
#include "base/async/watch.h"
#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/account/errors.h"
#include "src/cloud_actions/errors.h"

namespace kestro::voice {

using cloud_actions::kActionCancelled;
using platform::kPlatformUnavailable;
using platform::kRateLimited;
inline constexpr std::string_view kDatabaseError = "DATABASE_ERROR";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kServiceUnavailable = "SERVICE_UNAVAILABLE";

// The time limit of one listen request, and the budget of transient failures of the open request.
inline constexpr std::chrono::seconds kRequestLimit{10};
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kLongestBackoff{10};
// How long ending a session keeps trying.
inline constexpr std::chrono::seconds kEndDeadline{120};

// The five codes that say the platform may answer a moment later.
bool is_transient_platform_error(std::string_view code);

namespace reconnect {

using Duration = std::chrono::nanoseconds;

// The wait after a failure: `backoff` (1 s while unset), which then doubles, up to 10 s.
Duration next_backoff(std::optional<Duration>& backoff);

// Sleeps for `delay` unless the stop signal is set already or changes (or its senders go away):
// then ACTION_CANCELLED.
asio::awaitable<Status> wait(Duration delay, async::WatchReceiver<bool> stop);

// Runs attempts until one succeeds, the stop signal is set or changes (ACTION_CANCELLED), a code
// that is neither NETWORK_UNAVAILABLE nor transient comes back (returned at once), or the budget
// of transient codes, counted from the first of them, is used up (the code is returned as it
// is). `lost_contact` is called on every NETWORK_UNAVAILABLE before the wait. Nothing is sent
// when the stop signal is set already.
template <class T>
asio::awaitable<Result<T>> retry(std::function<asio::awaitable<Result<T>>()> attempt, Duration limit, Duration budget,
                                 async::WatchReceiver<bool> stop, std::function<void()> lost_contact,
                                 const time::Clock* clock) {
  if (*stop.borrow()) co_return Err(std::string(kActionCancelled));
  std::optional<Duration> backoff;
  std::optional<Duration> first_failure;
  while (true) {
    auto trying = async::timeout(limit, attempt());
    auto stopping = stop.changed();
    auto raced = co_await async::race_fair(std::move(trying), std::move(stopping));
    if (raced.index() == 1) co_return Err(std::string(kActionCancelled));
    Result<T> result = std::move(std::get<0>(raced));
    if (result.ok()) co_return result;
    std::string error = std::move(result).error();
    if (error == async::errors::kTimedOut) error = std::string(platform::kNetworkUnavailable);
    const Duration current = next_backoff(backoff);
    Duration pause = current;
    if (error == platform::kNetworkUnavailable) {
      if (lost_contact) lost_contact();
    } else if (is_transient_platform_error(error)) {
      const Duration now = clock->monotonic();
      if (!first_failure) first_failure = now;
      const Duration spent = now - *first_failure;
      if (spent >= budget) co_return Err(std::move(error));
      pause = std::min(current, budget - spent);
    } else {
      co_return Err(std::move(error));
    }
    auto waiting = wait(pause, stop);
    Status waited = co_await std::move(waiting);
    KESTRO_CO_TRY(std::move(waited));
  }
}

// The retry loop of ending a session: attempts until one succeeds, a code that is neither
// NETWORK_UNAVAILABLE nor transient comes back, or the 120 s deadline (counted from the call)
// would pass. Each pause is the longer of the backoff and the time left until `server_expiry`
// (a monotonic instant); an attempt still running at the deadline counts as NETWORK_UNAVAILABLE.
asio::awaitable<Status> retry_end(std::function<asio::awaitable<Status>()> attempt, Duration server_expiry,
                                  const time::Clock* clock);

}  // namespace reconnect
}  // namespace kestro::voice
