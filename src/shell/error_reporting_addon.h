// The error-reporting add-on "sentry": the page's way into the native error-reporting client.
//
// A page never talks to the error service itself. Its client library hands each serialized event
// envelope to "plugin:sentry|envelope" and each breadcrumb to "plugin:sentry|breadcrumb"; the
// add-on gives the events to the native client, which scrubs and sends them like its own, and puts
// the breadcrumbs on the process's one breadcrumb trail (the ring behind breadcrumbs()).
//
// Envelope format: a header line (a JSON object), then items. Each item is a header line (a JSON
// object with "type" and, optionally, "length") and a payload: with a length, exactly that many
// bytes followed by an optional line break; without, the text up to the next line break or the
// end. Only items of type "event" are taken; sessions, client reports, attachments and the like
// are skipped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "framework/app.h"
#include "src/telemetry/reporting_client.h"

namespace kestro::telemetry::error_reporting {

inline constexpr std::string_view kPluginName = "sentry";
inline constexpr std::string_view kEnvelopeCommand = "envelope";
inline constexpr std::string_view kBreadcrumbCommand = "breadcrumb";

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

// The add-on bound to `client`, the error-reporting guard's client. Without a client, or while it
// is inactive, what the page sends is accepted and dropped.
std::unique_ptr<framework::Plugin> plugin(std::shared_ptr<ReportingClient> client);

}  // namespace kestro::telemetry::error_reporting
