// What a page sends to the error-reporting add-on: serialized event envelopes and breadcrumb
// records. The input is read as an envelope, and, when it is one JSON value, as a breadcrumb.
//
// Checked: the items of an accepted envelope come back the same from an envelope written with
// lengths (and without, where no payload holds a line break); the events of an envelope are its
// "event" items, taken whole or not at all, and each event passes through its JSON form unchanged;
// an accepted breadcrumb reads back from its JSON form with the
// same members (the time to within the precision of its seconds as a double).
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "src/shell/error_reporting_envelope.h"

namespace {

namespace json = kestro::json;
namespace telemetry = kestro::telemetry;
namespace reports = kestro::telemetry::error_reporting;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "error_envelope_fuzz: %s\n", what);
    std::abort();
  }
}

std::string write_envelope(const std::vector<reports::EnvelopeItem>& items, bool lengths) {
  std::string out = R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc"})";
  for (const auto& item : items) {
    json::Value header = {{"type", item.type}};
    if (lengths) header["length"] = item.payload.size();
    out += '\n';
    out += json::write_compact(header);
    out += '\n';
    out += item.payload;
  }
  return out;
}

bool same_items(const std::vector<reports::EnvelopeItem>& a, const std::vector<reports::EnvelopeItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].payload != b[i].payload) return false;
  }
  return true;
}

void check_event(const telemetry::Event& event) {
  auto written = telemetry::to_json(event);
  check(written.ok(), "an accepted event cannot be written");
  auto again = telemetry::event_from_json(*written);
  check(again.ok(), "a written event does not read back");
  auto rewritten = telemetry::to_json(*again);
  check(rewritten.ok() && json::write_compact(*rewritten) == json::write_compact(*written),
        "an event changed on its way through its JSON form");
}

void check_envelope(std::string_view text) {
  auto items = reports::parse_envelope(text);
  auto events = reports::envelope_events(text);
  if (!items.ok()) {
    check(items.error().starts_with(reports::kMalformedEnvelope), "a refusal of another kind");
    check(!events.ok() && events.error() == items.error(), "events from a malformed envelope");
    return;
  }

  std::size_t payload_bytes = 0;
  for (const auto& item : *items) payload_bytes += item.payload.size();
  check(payload_bytes <= text.size(), "payloads longer than the envelope");

  auto with_lengths = reports::parse_envelope(write_envelope(*items, true));
  check(with_lengths.ok() && same_items(*with_lengths, *items), "items differ when written with lengths");
  bool single_lines = true;
  for (const auto& item : *items) {
    single_lines = single_lines && item.payload.find('\n') == std::string::npos;
  }
  if (single_lines) {
    auto plain = reports::parse_envelope(write_envelope(*items, false));
    check(plain.ok() && same_items(*plain, *items), "items differ when written without lengths");
  }

  // The events are the event items, all of them or none.
  std::vector<telemetry::Event> expected;
  bool all_valid = true;
  for (const auto& item : *items) {
    if (item.type != "event") continue;
    auto value = json::parse(item.payload);
    if (!value.ok()) {
      all_valid = false;
      break;
    }
    auto event = telemetry::event_from_json(std::move(value).value());
    if (!event.ok()) {
      all_valid = false;
      break;
    }
    expected.push_back(std::move(event).value());
  }
  check(events.ok() == all_valid, "an envelope with an invalid event taken, or one without refused");
  if (!events.ok()) {
    const std::string fault = std::string(reports::kMalformedEnvelope) + std::string(reports::kBadEvent);
    check(events.error().starts_with(fault), "an invalid event refused with another fault");
    return;
  }
  check(events->size() == expected.size(), "not one event per event item");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = telemetry::to_json((*events)[i]);
    auto want = telemetry::to_json(expected[i]);
    check(got.ok() && want.ok() && json::write_compact(*got) == json::write_compact(*want),
          "an event differs from its item");
    check_event((*events)[i]);
  }
}

void check_breadcrumb(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok()) return;
  auto breadcrumb = reports::breadcrumb_from_json(*value);
  if (!breadcrumb.ok()) {
    check(!breadcrumb.error().empty(), "a refusal without a reason");
    return;
  }
  const json::Value written = telemetry::to_json(*breadcrumb);
  auto again = reports::breadcrumb_from_json(written);
  check(again.ok(), "a written breadcrumb does not read back");
  check(again->type == breadcrumb->type && again->category == breadcrumb->category &&
            again->message == breadcrumb->message && again->level == breadcrumb->level &&
            json::equal(again->data, breadcrumb->data),
        "a breadcrumb changed on its way through its JSON form");
  // Seconds as a double hold about 16 digits: a microsecond up to the largest accepted times.
  const auto drift = std::chrono::abs(again->timestamp - breadcrumb->timestamp);
  check(drift <= std::chrono::microseconds(4), "a breadcrumb's time moved");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_envelope(text);
  check_breadcrumb(text);
  return 0;
}
