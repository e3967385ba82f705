// The error-reporting add-on "sentry": the page's way into the native error-reporting client.
//
// A page never talks to the error service itself. Its client library hands each serialized event
// envelope to "plugin:sentry|envelope" and each breadcrumb to "plugin:sentry|breadcrumb"; the
// add-on gives the events to the native client, which scrubs and sends them like its own, and puts
// the breadcrumbs on the process's one breadcrumb trail (the ring behind breadcrumbs()). What the
// page sends is read by error_reporting_envelope.h.
#pragma once

#include <memory>
#include <string_view>

#include "framework/app.h"
#include "src/shell/error_reporting_envelope.h"
#include "src/telemetry/reporting_client.h"

namespace kestro::telemetry::error_reporting {

inline constexpr std::string_view kPluginName = "sentry";
inline constexpr std::string_view kEnvelopeCommand = "envelope";
inline constexpr std::string_view kBreadcrumbCommand = "breadcrumb";

// The add-on bound to `client`, the error-reporting guard's client. Without a client, or while it
// is inactive, what the page sends is accepted and dropped.
std::unique_ptr<framework::Plugin> plugin(std::shared_ptr<ReportingClient> client);

}  // namespace kestro::telemetry::error_reporting
