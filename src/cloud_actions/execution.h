// Running one cloud action on the platform, from its request to its final (or current) snapshot.
//
//   auto running = execute(transport, request, action.cancel_receiver(), progress);
//   auto done = co_await std::move(running);   // ActionSnapshot, or ActionStartError {code, rejected}
//
// execute submits the request to "ai/actions", waiting through the platform's admission refusals
// (RATE_LIMITED: again after 5 s, ACTION_SLOT_BUSY: after 1 s, for at most 60 s from the first
// attempt, with one waiting notice each way), then reads the reply: a JSON snapshot, or a stream of
// server-sent events ("action", then "delta"s, then "error" or "completed") whose deltas go to the
// progress sink as they arrive, coalesced (consume_events). Whenever the reply leaves the outcome
// unclear (a broken or malformed stream, an "error" event, a stream that ends early, a submission
// that may have reached the platform) it asks the platform for the action's snapshot instead of
// guessing; a cancellation, asked for through the cancel receiver or by a progress sink that can
// no longer deliver, is forwarded to the platform. Every wait races the cancel receiver, which is
// looked at first.
//
// `rejected` in an error is true only when the platform certainly did not start the action.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/http/client.h"
#include "base/http/sse_parser.h"
#include "base/json/json.h"
#include "src/account/platform_http.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/delta_pacer.h"

namespace kestro::cloud_actions {

// How long an action may wait for admission, from its first attempt, and the pause before the
// next attempt after each refusal.
inline constexpr std::chrono::seconds kAdmissionBudget{60};
inline constexpr std::chrono::seconds kRateLimitedRetry{5};
inline constexpr std::chrono::seconds kSlotBusyRetry{1};

// The media types of the platform's two reply forms: one JSON value, or server-sent events.
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kEventStreamType = "text/event-stream";

// Returns once the cancel receiver is true or has lost its sender.
asio::awaitable<void> cancel_requested(async::WatchReceiver<bool> cancel);

// The media type of a Content-Type value: the part before the first ";", trimmed. A value with a
// byte outside visible ASCII (and tab) counts as empty.
std::string_view media_type(std::optional<std::string_view> header);

// Whether a start failing with `code` certainly did not start the action on the platform.
bool is_rejected_code(std::string_view code);

// execute: the final or current snapshot, validated against the request's id, or how the start
// failed. The request is validated first (INVALID_BODY, nothing sent); the transport is the run's
// own copy, whose token renewals touch nothing else.
asio::awaitable<Result<ActionSnapshot, ActionStartError>> execute(platform::PlatformTransport transport,
                                                                  ActionRequest request,
                                                                  async::WatchReceiver<bool> cancel,
                                                                  ProgressSink progress);

// The events of a server-sent-event reply, read as the body arrives. Every failure of the stream
// (a read error, a body over `cap` bytes counted over its raw chunks, invalid UTF-8) comes out
// as INVALID_PLATFORM_STREAM, after the events completed before it; so does every later call.
class PlatformEvents {
 public:
  explicit PlatformEvents(http::Response response, std::size_t cap = platform::kPlatformBodyCap);

  // The next event, or none at the end of the stream.
  asio::awaitable<Result<std::optional<http::SseEvent>>> next();
  // Puts an event back, to be the next one read.
  void put_back(http::SseEvent event) { ready_.push_front(std::move(event)); }

 private:
  http::Response response_;
  std::size_t cap_;
  std::size_t taken_ = 0;
  http::SseParser parser_;
  std::deque<http::SseEvent> ready_;
  bool ended_ = false;
  bool failed_ = false;
};

// How a consumed event stream ended; an error text (a violation of the grammar, a broken stream)
// is the other outcome.
struct StreamEnd {
  enum class Kind {
    kCompleted,  // a "completed" event with a "result": `data` holds the event's data
    kFailed,     // an "error" event, or a "completed" event without "result"
    kEnded,      // no more events
    kCancelled,  // the cancel receiver became true or lost its sender, or a delta found no receiver
  };
  Kind kind = Kind::kEnded;
  json::Value data;
};

// Reads events until the stream ends: "action" first and once, naming action `id`; "delta"
// {text, reset}; "error" {id, code}; "completed" {id, ...}. Anything else (a nameless event
// arrives as "message") is a violation: INVALID_PLATFORM_STREAM. Deltas go to `progress`
// coalesced, in order: the first at once, later ones at most one message per kDeltaInterval of
// the runtime's timers, each with the text of every delta since the previous message (a message
// after a "reset" delta is itself a reset, with the text from that delta on); text still held
// when the stream ends is sent before this returns, unless the action was cancelled. A message
// that finds no receiver cancels the action, as does one held text that cannot be delivered at the
// end of a stream that did not complete.
asio::awaitable<Result<StreamEnd>> consume_events(PlatformEvents* events, codec::Uuid id,
                                                  async::WatchReceiver<bool> cancel, ProgressSink progress);

}  // namespace kestro::cloud_actions
