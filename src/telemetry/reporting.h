// The reporting functions every subsystem calls: errors, notices, breadcrumbs, failures no
// caller will see, and the flush before exit.
//
// All of them may be called from any thread at any time, also before a client exists. Without an
// active client they do nothing, except that log_error still writes its line to standard error
// and notice_once still remembers its pair. None of them fails towards its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "src/telemetry/reporter_scope.h"
#include "src/telemetry/reporting_client.h"

namespace kestro::telemetry {

// How long flush() waits for delivery.
inline constexpr std::chrono::milliseconds kFlushTimeout{2000};
// Size of the ring of recent breadcrumbs (breadcrumbs()).
inline constexpr std::size_t kBreadcrumbCapacity = 1000;
// Operation under which log_error reports.
inline constexpr std::string_view kLogErrorOperation = "native_callback";
// The client's placeholder for its default grouping, first in most fingerprints.
inline constexpr std::string_view kDefaultGrouping = "{{ default }}";

// Error-level event. `operation` becomes the tag "operation"; the members of `data`, when it is
// an object, become the context "operation".
void report(std::string_view operation, std::string_view message, json::Value data);

// Info-level event, otherwise as report().
void notice(std::string_view operation, std::string_view message, json::Value data);

// notice() only the first time this process sees the (operation, message) pair; its fingerprint
// is exactly [operation, message].
void notice_once(std::string_view operation, std::string_view message, json::Value data);

// Adds a breadcrumb of `category`; the members of `data`, when it is an object, become its data.
void record(std::string_view category, json::Value data);

// Writes `message`, scrubbed as events are, and a line break to standard error, then reports it
// under "native_callback" with the data {"file", "line"} of the caller.
void log_error(std::string_view message,
               std::source_location where = std::source_location::current());

// Asks the client to deliver everything queued, waiting at most kFlushTimeout. False when it did
// not finish in time, or when there is no client.
bool flush();

// The common path of report, notice and notice_once. With a thread record, the event carries it
// as its only thread, and the loaded images as debug information.
void capture(std::string_view operation, std::string_view message, json::Value data, bool informational,
             std::optional<json::Value> thread, std::vector<std::string> fingerprint);

// ["{{ default }}", operation, message] when the message is an error code (not empty, only A-Z,
// 0-9 and "_"), else ["{{ default }}", operation].
std::vector<std::string> fingerprint(std::string_view operation, std::string_view message);

// Inserts the pair into the process-wide set of sent pairs; true when it was not there yet.
bool first_in_launch(std::string_view operation, std::string_view message);

// The error's text, then ": " and the text of each nested cause in turn, innermost last. A JSON
// parse error gives its kind and position only, never the input it quotes.
std::string error_chain(const std::exception& error);

// The before-send hook: the event without its server name and with its JSON form scrubbed, or
// nothing when the event cannot be converted to that form or back (it is dropped, never sent
// unscrubbed).
std::optional<Event> prepare_event(Event event);

// The before-breadcrumb hook: scrubs the breadcrumb, keeps a copy in the ring of recent
// breadcrumbs, forwards it to the crash reporter when one is attached, and keeps it.
std::optional<Breadcrumb> breadcrumb_hook(Breadcrumb breadcrumb);

// The ring of the last kBreadcrumbCapacity scrubbed breadcrumbs, oldest first.
std::vector<Breadcrumb> breadcrumbs();

// Builds the application-state record attached to every event as the context "app_state".
// Until one is set, events carry no such context.
void set_app_state_provider(std::function<json::Value()> provider);

// The out-of-process crash reporter's mirror of the scope: tags, user and breadcrumbs. Every call
// is fire and forget: failures stay inside the link.
class CrashReporterLink : public ReporterScope {
 public:
  virtual void add_breadcrumb(const Breadcrumb& breadcrumb) = 0;
  // The process is ending in order: the reporter may end now.
  virtual void say_goodbye() {}
};

// Attaches the crash reporter that receives every breadcrumb from now on (nullptr: none).
void set_crash_reporter(std::shared_ptr<CrashReporterLink> link);

// At an orderly exit, once nothing is left to report: says goodbye to the attached crash
// reporter, which then ends with the process instead of outliving it by its grace period, and
// detaches it (a crash from now on is not captured). Without one, nothing happens.
void dismiss_crash_reporter();

// Brings a newly connected crash reporter up to date and attaches it: the scope tags
// (apply_scope_tags), the user when the installation id is known, then every stored breadcrumb,
// oldest first. A breadcrumb recorded meanwhile reaches the reporter once: among the stored ones
// or, once the reporter is attached, on its own.
void attach_crash_reporter(std::shared_ptr<CrashReporterLink> link);

// Sends the user to the attached crash reporter, if any (the installation id established after
// the reporter attached).
void set_crash_reporter_user(const ReportUser& user);

}  // namespace kestro::telemetry
