/*
 * Uploads finished turns of a listen session as numbered events and moves the session's
 * acknowledged number forward. An upload reads that number, builds one batch that must continue it
 * without a gap, and posts the batch until it is acknowledged, stopped or given up. A lost
 * connection or a required lease goes through a heartbeat control before the next attempt, while
 * other transient errors wait with a backoff inside a time budget. Since the acknowledged number
 * is read at the start and stored at the end, uploads of one session must not overlap.
 */
#include "src/voice/cloud/event_upload.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "base/async/race.h"
#include "base/async/time.h"
#include "base/codec/sha256.h"
#include "base/text/utf8.h"
#include "src/account/errors.h"
#include "src/voice/cloud/reconnect.h"

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

// One attempt: the fenced request within its time limit, its reply read as an Ack.
asio::awaitable<Result<Ack>> post_event_batch(CloudContext context, std::string path, json::Value body,
                                         codec::Uuid owner) {
  const nanoseconds limit = context.request_limit;
  auto limited = async::timeout(limit, exchange_fenced(std::move(context), std::move(path), std::move(body), owner, false));
  auto replied = co_await std::move(limited);
  if (!replied.ok()) {
    // Reported as a network failure so that append renews the lease and sends again, instead of
    // ending with a timeout code.
    if (replied.error() == async::errors::kTimedOut) co_return Err(std::string(platform::kNetworkUnavailable));
    co_return Err(std::move(replied).error());
  }
  co_return read_ack(*replied);
}

// The transient-error budget of one upload: the lease's remaining time, at least 10 s.
asio::awaitable<nanoseconds> upload_transient_budget(std::shared_ptr<CloudSession> session, const time::Clock* clock) {
  auto reading = session->lease();
  const Lease lease = co_await std::move(reading);
  co_return std::max<nanoseconds>(lease::remaining(lease, *clock), kRequestLimit);
}

}  // namespace

Result<Ack> read_ack(std::string_view body) {
  auto value = json::parse(body);
  if (!value.ok() || !value->is_object()) return Err(std::string(platform::kInvalidPlatformResponse));
  auto ack = json::from_value<Ack>(*value);
  if (!ack.ok()) return Err(std::string(platform::kInvalidPlatformResponse));
  return ack;
}

json::Value upload_event(const SpokenTurn& turn) {
  // The spoken text itself stays out of the event: only its hash and its length in Unicode scalars
  // go, so "é" as one scalar counts 1 though it takes two bytes.
  return json::Value{{"event_id", turn.id.to_string()},
                     {"seq", turn.seq},
                     {"source", turn.source == Source::microphone ? "microphone" : "system"},
                     {"content_hash", codec::sha256_hex(turn.text)},
                     {"character_count", text::scalar_count(turn.text)},
                     {"start_ms", turn.start_ms},
                     {"end_ms", turn.end_ms}};
}

Result<EventBatch> event_batch(std::uint64_t acknowledged, std::span<const SpokenTurn> turns) {
  if (turns.empty() || turns.size() > kMaxEventBatch) return Err(std::string(kInvalidEvents));
  EventBatch batch{json::Value::array(), acknowledged};
  for (const SpokenTurn& turn : turns) {
    // With 7 acknowledged, turns 8, 9, 10 pass and leave through_seq at 10, while 8, 10 fails
    // because 9 was expected. The maximum is tested first, as adding 1 to it would wrap to 0.
    if (batch.through_seq == std::numeric_limits<std::uint64_t>::max() || turn.seq != batch.through_seq + 1) {
      return Err(std::string(kInvalidSequence));
    }
    batch.through_seq = turn.seq;
    batch.events.push_back(upload_event(turn));
  }
  return batch;
}

std::string events_path(const codec::Uuid& session_id) {
  return std::string(kSessionsPath) + "/" + session_id.to_string() + "/events";
}

asio::awaitable<Status> append(std::shared_ptr<CloudSession> session, CloudContext context,
                               std::vector<SpokenTurn> turns) {
  auto reading = session->acknowledged();
  const std::uint64_t acknowledged = co_await std::move(reading);
  auto built = KESTRO_CO_TRY(event_batch(acknowledged, turns));
  const std::uint64_t through_seq = built.through_seq;
  const std::string path = events_path(session->id());
  const json::Value body{{"events", std::move(built.events)}};
  const time::Clock* clock = context.voice.clock;
  auto budgeting = upload_transient_budget(session, clock);
  const nanoseconds budget = co_await std::move(budgeting);

  async::WatchReceiver<bool> stop = session->stop();
  std::optional<nanoseconds> backoff;
  std::optional<nanoseconds> first_failure;
  while (true) {
    if (*stop.borrow()) co_return Err(std::string(kActionCancelled));
    auto sending = post_event_batch(context, path, body, session->owner());
    auto stopping = stop.changed();
    auto raced = co_await async::race_fair(std::move(sending), std::move(stopping));
    // A reply that loses to the stop is dropped and the acknowledged number stays put, even if the
    // platform took the events.
    if (raced.index() == 1) co_return Err(std::string(kActionCancelled));
    Result<Ack> ack = std::move(std::get<0>(raced));
    if (ack.ok()) {
      if (ack->seq < through_seq) co_return Err(std::string(kInvalidSequence));
      // Stores the batch's own last number, not the reply's: a reply of 12 to a batch ending at 10
      // stores 10.
      auto storing = session->acknowledge(through_seq);
      co_await std::move(storing);
      co_return Status{};
    }
    std::string error = std::move(ack).error();
    // Closes the capture window until a confirmed heartbeat renews it. A failed heartbeat ends the
    // upload with its error; after a good one the same body is sent at once, without backoff.
    if (error == platform::kNetworkUnavailable || error == kListenLeaseRequired) {
      session->window()->until_ns.store(0, std::memory_order_release);
      session->set_reconnecting(true);
      auto renewing = session->control(context, std::string(kHeartbeat));
      Status renewed = co_await std::move(renewing);
      KESTRO_CO_TRY(std::move(renewed));
      continue;
    }
    if (!is_transient_platform_error(error)) co_return Err(std::move(error));
    const nanoseconds now = clock->monotonic();
    // The budget runs from the first transient failure and is not restarted by later ones. With 10
    // s, a failure 7 s after the first leaves 3 s, so a longer delay is cut to 3 s; from 10 s on,
    // the error is returned.
    if (!first_failure) first_failure = now;
    const nanoseconds left = std::max(nanoseconds{0}, budget - (now - *first_failure));
    if (left == nanoseconds{0}) co_return Err(std::move(error));
    const nanoseconds delay = reconnect::next_backoff(backoff);
    auto waiting = reconnect::wait(std::min(delay, left), stop);
    Status waited = co_await std::move(waiting);
    KESTRO_CO_TRY(std::move(waited));
  }
}

}  // namespace kestro::voice
