/*
 * Holds the parts of the retry shape that need no template: sorting codes into transient or not,
 * stepping the backoff, a sleep that a stop can cut short, and the loop that ends a session. That
 * loop takes no stop signal, so only its result or its deadline finishes it.
 */
#include "src/voice/cloud/reconnect.h"

#include <array>

namespace kestro::voice {

bool is_transient_platform_error(std::string_view code) {
  static constexpr std::array kTransient = {kRateLimited, kDatabaseError, kInternalError, kServiceUnavailable,
                                            kPlatformUnavailable};
  return std::find(kTransient.begin(), kTransient.end(), code) != kTransient.end();
}

namespace reconnect {

// The caller keeps the state: starting unset, successive calls return 1, 2, 4, 8, 10 and 10 s, as
// the stored 16 is cut to 10.
Duration next_backoff(std::optional<Duration>& backoff) {
  const Duration current = backoff.value_or(kFirstBackoff);
  backoff = std::min<Duration>(2 * current, kLongestBackoff);
  return current;
}

asio::awaitable<Status> wait(Duration delay, async::WatchReceiver<bool> stop) {
  if (*stop.borrow()) co_return Err(std::string(kActionCancelled));
  auto sleeping = async::sleep(delay);
  auto stopping = stop.changed();
  auto raced = co_await async::race_fair(std::move(sleeping), std::move(stopping));
  if (raced.index() == 1) co_return Err(std::string(kActionCancelled));
  co_return Status{};
}

asio::awaitable<Status> retry_end(std::function<asio::awaitable<Status>()> attempt, Duration server_expiry,
                                  const time::Clock* clock) {
  const Duration deadline = clock->monotonic() + kEndDeadline;
  std::optional<Duration> backoff;
  while (true) {
    // Held at zero because a sleep may wake past the deadline.
    const Duration left = std::max(Duration{0}, deadline - clock->monotonic());
    auto trying = async::timeout(left, attempt());
    Status result = co_await std::move(trying);
    if (result.ok()) co_return result;
    std::string error = std::move(result).error();
    if (error == async::errors::kTimedOut) error = std::string(platform::kNetworkUnavailable);
    if (error != platform::kNetworkUnavailable && !is_transient_platform_error(error)) co_return Err(std::move(error));
    const Duration current = next_backoff(backoff);
    const Duration now = clock->monotonic();
    // With `now` at 100 s, a server expiry at 118 s and a backoff of 1 s, the pause is 18 s; once
    // the expiry has passed, the backoff alone counts.
    const Duration pause = std::max(current, std::max(Duration{0}, server_expiry - now));
    if (now + pause >= deadline) co_return Err(std::move(error));
    auto sleeping = async::sleep(pause);
    co_await std::move(sleeping);
  }
}

}  // namespace reconnect
}  // namespace kestro::voice
