// The page's error reports as the "sentry" add-on (error_reporting_addon.h) receives them: the
// serialized event envelope and the breadcrumb record. Apart from the add-on so that the readers
// of what a page sends can be exercised without the application.
//
// Envelope format: a header line (a JSON object), then items. Each item is a header line (a JSON
// object with "type" and, optionally, "length") and a payload: with a length, exactly that many
// bytes followed by an optional line break; without, the text up to the next line break or the
// end. Only items of type "event" are taken; sessions, client reports, attachments and the like
// are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/value.h"
#include "src/telemetry/reporting_client.h"

namespace kestro::telemetry::error_reporting {

// Errors of a malformed envelope: kMalformedEnvelope followed by one of the faults below. They
// never quote the envelope's content.
inline constexpr std::string_view kMalformedEnvelope = "malformed envelope: ";
inline constexpr std::string_view kBadEnvelopeHeader = "the envelope header is not a JSON object";
inline constexpr std::string_view kBadItemHeader = "an item header is not valid: ";
inline constexpr std::string_view kShortItem = "an item is shorter than its length";
inline constexpr std::string_view kBadEvent = "an event item is not a valid event: ";

// One item of an envelope.
struct EnvelopeItem {
  std::string type;
  std::string payload;
};

// The items of a serialized envelope, in order; fails for a malformed envelope.
Result<std::vector<EnvelopeItem>> parse_envelope(std::string_view text);

// The events of a serialized envelope, in order; fails for a malformed envelope or an event item
// that is not a valid event, so that an envelope is taken whole or not at all.
Result<std::vector<Event>> envelope_events(std::string_view text);

// A breadcrumb record in the event protocol's JSON form: "timestamp" (seconds since the Unix
// epoch, or RFC 3339 text; required), "type" (default "default"), "category", "message", "data"
// (an object) and "level" ("debug", "info", "warning", "error", "fatal"; the page's "log" is
// "info"). The error is the reason of an argument error.
Result<Breadcrumb> breadcrumb_from_json(const json::Value& record);

}  // namespace kestro::telemetry::error_reporting
