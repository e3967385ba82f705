// Requests about an action that already exists on the platform: its current snapshot, and its
// cancellation. Both return snapshots validated against the action they asked about, change
// nothing locally and never retry; every transport error comes back unchanged.
//
//   auto fetched = co_await snapshot_within(transport, id, std::nullopt);
//   ActionSnapshot snapshot = KESTRO_CO_TRY(std::move(fetched));
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/account/platform_http.h"
#include "src/cloud_actions/action_records.h"

namespace kestro::cloud_actions {

// How long a cancellation, and the snapshot fetched after it, may take each.
inline constexpr std::chrono::milliseconds kCancelWithin{5000};

// The body of a cancel reply. Unknown keys are skipped; also read from [id, status, snapshot].
struct Cancellation {
  codec::Uuid id;
  ActionStatus status = ActionStatus::kRunning;
  std::optional<ActionSnapshot> snapshot;

  static constexpr auto describe() {
    using S = Cancellation;
    return json::record("Cancellation", json::field(&S::id, "id").with<fields::UuidText>(),
                        json::field(&S::status, "status"), json::field(&S::snapshot, "snapshot"));
  }
};

// GET "ai/actions/<id>"; when the platform answers ACTION_NOT_FOUND, one POST to
// "ai/actions/<id>/recover". A running action is returned as running. With `within`, each request
// (sending and reading the reply) must end within it, else NETWORK_UNAVAILABLE, as the transport
// reports its own time-out.
asio::awaitable<Result<ActionSnapshot>> snapshot_within(platform::PlatformTransport transport, codec::Uuid id,
                                                        std::optional<std::chrono::milliseconds> within);

// DELETE "ai/actions/<id>" within 5 s; the snapshot it carries, or, when it carries none, a fresh
// one fetched within 5 s. A reply about another action, or whose status disagrees with its
// snapshot, is INVALID_PLATFORM_RESPONSE.
asio::awaitable<Result<ActionSnapshot>> cancel_remote(platform::PlatformTransport transport, codec::Uuid id);

}  // namespace kestro::cloud_actions
