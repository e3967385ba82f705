// The grammar of an action's event stream, one event at a time: "action" first and once, naming
// the action; then "delta" {text, reset} events; then "error" {id, code} or "completed" {id, ...},
// which end it. Anything else (a nameless event arrives as "message") is a violation. A pure
// reader of what the platform sends, apart from the stream it comes in (execution.h reads the
// stream), and the coalescing of the deltas that the front end receives.
#pragma once

#include <optional>
#include <string>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/http/sse_parser.h"
#include "base/json/value.h"
#include "src/cloud_actions/action_records.h"

namespace kestro::cloud_actions {

// What one event means.
struct StreamStep {
  enum class Kind {
    kAccepted,   // "action": the platform runs the action
    kDelta,      // "delta": `delta` holds it
    kFailed,     // "error", or "completed" without "result": the stream ends
    kCompleted,  // "completed" with "result": the stream ends, `data` holds the event's data
  };
  Kind kind = Kind::kAccepted;
  std::optional<ProgressDelta> delta;
  json::Value data;
};

// The reader of one action's events.
class ActionEvents {
 public:
  explicit ActionEvents(codec::Uuid id) : id_(id) {}

  // The meaning of the next event, or INVALID_PLATFORM_STREAM for one the grammar does not allow
  // here (its data not JSON, an event out of order, a member missing or of the wrong type, an
  // error code that is no platform code, another action's id).
  Result<StreamStep> read(const http::SseEvent& event);

 private:
  codec::Uuid id_;
  bool accepted_ = false;
};

// Adds `delta` to the text held for the front end: a reset replaces what is held (and the held
// message becomes a reset), other text is appended. Applying the held message after the ones
// before it shows the same text as applying every delta it took in.
void hold_delta(std::optional<ProgressDelta>& held, ProgressDelta delta);

}  // namespace kestro::cloud_actions
