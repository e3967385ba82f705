// The upload of a listen session's committed transcript turns to the platform session: each turn
// goes as a hashed event (its text never leaves the machine), in batches of 1 to 32 that continue
// exactly from the last number the platform acknowledged.
//
//   auto appending = append(session, context, turns);   // turns seq ack+1, ack+2, ...
//   Status appended = co_await std::move(appending);
//
// The appends of a session come one after the other from its upload task (transcript_upload.h):
// each reads the acknowledged number when it begins and moves it on when the platform took its
// batch, retries and heartbeats included. A lost lease or a lost network renews the lease with a
// heartbeat and sends the same batch again; transient platform codes are retried with backoff
// within a budget of the lease's remaining time (at least 10 s). Any failure leaves the
// acknowledged number where it was, so the same turns can be offered again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/transcripts/transcript_store.h"

namespace kestro::voice {

inline constexpr std::string_view kInvalidEvents = "INVALID_EVENTS";
inline constexpr std::string_view kListenLeaseRequired = "LISTEN_LEASE_REQUIRED";
inline constexpr std::size_t kMaxEventBatch = 32;

// The platform's reply to an events request: the number up to which it holds the session's events.
struct Ack {
  std::uint64_t seq = 0;

  static constexpr auto describe() { return json::record("Ack", json::field(&Ack::seq, "seq")); }
};

// Exactly one JSON object with a non-negative 64-bit integer `seq` (other keys ignored, white
// space around it allowed); INVALID_PLATFORM_RESPONSE for anything else.
Result<Ack> read_ack(std::string_view body);

// One turn as an upload event: event_id, seq, source, content_hash (SHA-256 of the text as UTF-8,
// lower-case hex), character_count (Unicode scalar values), start_ms, end_ms.
json::Value upload_event(const SpokenTurn& turn);

// The events of `turns`, which must follow `acknowledged` without a gap, and the number the batch
// runs through. INVALID_EVENTS for none or more than 32 turns, INVALID_SEQUENCE for a gap, an
// overlap or a number beyond 64 bits.
struct EventBatch {
  json::Value events;
  std::uint64_t through_seq = 0;
};
Result<EventBatch> event_batch(std::uint64_t acknowledged, std::span<const SpokenTurn> turns);

// "sessions/<id>/events".
std::string events_path(const codec::Uuid& session_id);

// Uploads `turns` as described at the top. ACTION_CANCELLED once the session's stop signal is set
// or changes; INVALID_SEQUENCE when the platform acknowledges less than the batch;
// INVALID_PLATFORM_RESPONSE for a reply that is not an Ack; a failed heartbeat's code; a
// transient code that outlasts the budget; any other code of the request unchanged.
asio::awaitable<Status> append(std::shared_ptr<CloudSession> session, CloudContext context,
                               std::vector<SpokenTurn> turns);

}  // namespace kestro::voice
