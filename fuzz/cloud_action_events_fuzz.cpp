// Feeds a platform's reply to a cloud action through the readers the core applies to it: the
// event stream through the stream reader and the action's event grammar, the "completed" data and
// a whole JSON reply through the snapshot reader and its check against the action. The grammar
// must hold its own rules (one "action", before anything else), and the deltas the front
// end receives, coalesced as the core sends them, must show the same text as every delta applied
// in turn.
//
// Input: the stream; the action is the one the seeds name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/uuid.h"
#include "base/http/sse_parser.h"
#include "base/json/json.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/event_grammar.h"

namespace {

namespace ca = kestro::cloud_actions;
namespace json = kestro::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cloud_action_events_fuzz: %s\n", what);
    std::abort();
  }
}

// The action of the seeds.
const kestro::codec::Uuid& action_id() {
  static const kestro::codec::Uuid id = *kestro::codec::Uuid::parse("5f0c6a8e-2b1d-4c3e-9a7f-1e2d3c4b5a69");
  return id;
}

// The text the front end shows after `delta`.
void show(std::string& shown, const ca::ProgressDelta& delta) {
  shown = delta.reset ? delta.text : shown + delta.text;
}

// A snapshot read from a reply, checked against the action as the core checks it.
void read_snapshot(const kestro::Result<ca::ActionSnapshot>& snapshot) {
  if (!snapshot.ok()) return;
  const std::string written = json::to_compact(*snapshot);
  auto again = json::from_text<ca::ActionSnapshot>(written);
  check(again.ok() && *again == *snapshot, "a snapshot does not read back");
  auto checked = ca::validate(*snapshot, action_id());
  if (checked.ok()) check(checked->id == action_id(), "a snapshot of another action passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The reply as one JSON snapshot.
  read_snapshot(json::from_text<ca::ActionSnapshot>(bytes));

  // The reply as an event stream.
  kestro::http::SseParser parser;
  std::vector<kestro::http::SseEvent> events;
  if (!parser.feed(bytes, events).ok()) return 0;
  ca::ActionEvents grammar(action_id());
  std::string every;  // every delta applied in turn
  std::string coalesced;  // the messages the front end receives, three deltas to a message here
  std::optional<ca::ProgressDelta> held;
  std::size_t taken = 0;
  bool accepted = false;
  for (const kestro::http::SseEvent& event : events) {
    auto step = grammar.read(event);
    if (!step.ok()) break;
    if (step->kind == ca::StreamStep::Kind::kAccepted) {
      check(!accepted, "a second action event was accepted");
      accepted = true;
      continue;
    }
    check(accepted, "an event before the action was accepted");
    if (step->kind == ca::StreamStep::Kind::kDelta) {
      check(step->delta.has_value() && step->delta->id == action_id(), "a delta without its action");
      show(every, *step->delta);
      ca::hold_delta(held, *step->delta);
      if (++taken % 3 == 0) {
        show(coalesced, *held);
        held.reset();
      }
      continue;
    }
    if (step->kind == ca::StreamStep::Kind::kCompleted) {
      check(step->data.is_object() && step->data.contains("result"), "a completion without its result");
      read_snapshot(json::from_value<ca::ActionSnapshot>(step->data));
    }
    break;  // the stream has ended
  }
  if (held) show(coalesced, *held);
  check(coalesced == every, "the coalesced deltas show another text");
  return 0;
}
