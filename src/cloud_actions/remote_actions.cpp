/*
 * Asks the platform how an action stands or cancels it, and hands back only snapshots that passed
 * validate. Both entry points go through exchange_limited, which puts a timer around exchange;
 * fetch adds the parsing of a snapshot. cancel_remote falls back on snapshot_within when the
 * cancel reply brings no snapshot. Replies that do not parse become INVALID_PLATFORM_RESPONSE
 * here.
 */
#include "src/cloud_actions/remote_actions.h"

#include <string>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "base/async/time.h"
#include "src/cloud_actions/errors.h"

namespace kestro::cloud_actions {
namespace {

constexpr std::string_view kActionsPath = "ai/actions/";

// The whole reply body of one request; without a limit, the transport's own bounds apply.
asio::awaitable<Result<std::string>> exchange(platform::PlatformTransport transport, std::string method,
                                              std::string path, std::optional<std::chrono::milliseconds> within) {
  Result<http::Response> sent = Err(std::string());
  if (within) {
    auto send_call = platform::send_within(std::move(transport), std::move(method), std::move(path), std::nullopt,
                                           *within);
    sent = co_await std::move(send_call);
  } else {
    auto send_call = platform::send(std::move(transport), std::move(method), std::move(path), std::nullopt);
    sent = co_await std::move(send_call);
  }
  http::Response response = KESTRO_CO_TRY(std::move(sent));
  auto read_call = platform::read_body(std::move(response));
  co_return co_await std::move(read_call);
}

// exchange, cut after `within` on the runtime's timers as well, so that a reply that never comes
// ends the request when the limit has passed on the clock the runtime keeps.
asio::awaitable<Result<std::string>> exchange_limited(platform::PlatformTransport transport, std::string method,
                                                      std::string path,
                                                      std::optional<std::chrono::milliseconds> within) {
  if (!within) {
    auto call = exchange(std::move(transport), std::move(method), std::move(path), std::nullopt);
    co_return co_await std::move(call);
  }
  // Inside exchange the limit goes to send_within alone, while read_body takes none; the race
  // bounds the two together.
  auto call = exchange(std::move(transport), std::move(method), std::move(path), within);
  auto limit = async::sleep(*within);
  auto raced = async::race(std::move(call), std::move(limit));
  auto winner = co_await std::move(raced);
  // Index 1 is the timer: if the body is still incomplete after a limit of 5000 ms, the caller
  // gets NETWORK_UNAVAILABLE.
  if (winner.index() == 1) co_return Err(std::string(kNetworkUnavailable));
  co_return std::move(std::get<0>(winner));
}

asio::awaitable<Result<ActionSnapshot>> fetch(platform::PlatformTransport transport, std::string method,
                                              std::string path, std::optional<std::chrono::milliseconds> within) {
  auto call = exchange_limited(std::move(transport), std::move(method), std::move(path), within);
  auto body = co_await std::move(call);
  std::string text = KESTRO_CO_TRY(std::move(body));
  auto snapshot = json::from_text<ActionSnapshot>(text);
  if (!snapshot.ok()) co_return Err(std::string(kInvalidPlatformResponse));
  co_return std::move(snapshot).value();
}

}  // namespace

asio::awaitable<Result<ActionSnapshot>> snapshot_within(platform::PlatformTransport transport, codec::Uuid id,
                                                        std::optional<std::chrono::milliseconds> within) {
  const std::string path = std::string(kActionsPath) + id.to_string();
  // The transport is copied because the recover request below may still need it.
  auto get_call = fetch(transport, "GET", path, within);
  auto fetched = co_await std::move(get_call);
  // Other errors, such as a time-out, are returned without a second request. Each request has the
  // full limit to itself, so with 5000 ms the two together may take close to 10 seconds.
  if (!fetched.ok() && fetched.error() == kActionNotFound) {
    auto recover_call = fetch(std::move(transport), "POST", path + "/recover", within);
    fetched = co_await std::move(recover_call);
  }
  ActionSnapshot snapshot = KESTRO_CO_TRY(std::move(fetched));
  co_return validate(std::move(snapshot), id);
}

asio::awaitable<Result<ActionSnapshot>> cancel_remote(platform::PlatformTransport transport, codec::Uuid id) {
  auto delete_call = exchange_limited(transport, "DELETE", std::string(kActionsPath) + id.to_string(), kCancelWithin);
  auto body = co_await std::move(delete_call);
  // An error from the DELETE, ACTION_NOT_FOUND included, ends the call here without a recover
  // request.
  std::string text = KESTRO_CO_TRY(std::move(body));
  auto read = json::from_text<Cancellation>(text);
  if (!read.ok()) co_return Err(std::string(kInvalidPlatformResponse));
  Cancellation reply = std::move(read).value();
  // Tested first, so that a reply about another action cannot start the fetch below.
  if (reply.id != id) co_return Err(std::string(kInvalidPlatformResponse));
  // The reply's status is not used in this case; the fetched snapshot alone tells how the action
  // stands. With DELETE, GET and recover at up to 5 seconds each, the whole call may last about 15
  // seconds.
  if (!reply.snapshot) {
    auto fetch_call = snapshot_within(std::move(transport), id, kCancelWithin);
    co_return co_await std::move(fetch_call);
  }
  if (reply.snapshot->status != reply.status) co_return Err(std::string(kInvalidPlatformResponse));
  co_return validate(std::move(*reply.snapshot), id);
}

}  // namespace kestro::cloud_actions
