#include "src/telemetry/reporting.h"

#include <cstdio>
#include <deque>
#include <set>
#include <utility>

#include "base/core/thread_mutex.h"
#include "base/files/local_files.h"
#include "src/telemetry/production.h"
#include "src/telemetry/scrubbing.h"

namespace kestro::telemetry {
namespace {

// Where a JSON parser's message starts quoting its input.
constexpr std::string_view kParserInput = "; last read: ";

// The current client (set_client).
constinit ThreadMutex client_mutex;
std::shared_ptr<ReportingClient> client KESTRO_GUARDED_BY(client_mutex);

// The process-wide state is created on first use and never destroyed, so that reports made by
// other threads while the process exits still find it.

// The (operation, message) pairs notice_once has seen. Only grows.
constinit ThreadMutex sent_mutex;
std::set<std::pair<std::string, std::string>>& sent() KESTRO_REQUIRES(sent_mutex) {
  static auto* pairs = new std::set<std::pair<std::string, std::string>>();
  return *pairs;
}

// The breadcrumb ring and the attached crash reporter share one lock: a crash reporter that
// attaches replays the ring and then receives every later breadcrumb, none lost in between.
constinit ThreadMutex breadcrumbs_mutex;

// The last kBreadcrumbCapacity scrubbed breadcrumbs, oldest first.
std::deque<Breadcrumb>& breadcrumb_ring() KESTRO_REQUIRES(breadcrumbs_mutex) {
  static auto* ring = new std::deque<Breadcrumb>();
  return *ring;
}

// The attached crash reporter, if any.
std::shared_ptr<CrashReporterLink> attached_reporter KESTRO_GUARDED_BY(breadcrumbs_mutex);

// Builds the context "app_state".
constinit ThreadMutex app_state_mutex;
std::function<json::Value()>& app_state_provider() KESTRO_REQUIRES(app_state_mutex) {
  static auto* provider = new std::function<json::Value()>();
  return *provider;
}

std::shared_ptr<ReportingClient> active_client() {
  std::shared_ptr<ReportingClient> client = current_client();
  if (client && client->is_active()) return client;
  return nullptr;
}

json::Value current_app_state() {
  std::function<json::Value()> provider;
  {
    ThreadLock lock(app_state_mutex);
    provider = app_state_provider();
  }
  return provider ? provider() : json::Value();
}

bool is_error_code(std::string_view message) {
  if (message.empty()) return false;
  for (char c : message) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The error's own text. A JSON parser's message quotes the text it stopped on ("; last read:
// '...'"), which may be file content; only its kind and position are kept.
std::string own_text(const std::exception& error) {
  std::string_view text = error.what();
  if (dynamic_cast<const json::Value::parse_error*>(&error) != nullptr) {
    text = text.substr(0, text.find(kParserInput));
  }
  return std::string(text);
}

void append_causes(const std::exception& error, std::string& out) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    out += ": ";
    out += own_text(cause);
    append_causes(cause, out);
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<ReportingClient> current_client() {
  ThreadLock lock(client_mutex);
  return client;
}

std::shared_ptr<ReportingClient> set_client(std::shared_ptr<ReportingClient> replacement) {
  // The file layer below telemetry tells its fallbacks through here from the first client on.
  files::set_reporter({.notice_once = &notice_once,
                       .error = [](std::string_view message) { log_error(message); }});
  ThreadLock lock(client_mutex);
  std::swap(client, replacement);
  return replacement;
}

void capture(std::string_view operation, std::string_view message, json::Value data, bool informational,
             std::optional<json::Value> thread, std::vector<std::string> fingerprint) {
  std::shared_ptr<ReportingClient> client = active_client();
  if (!client) return;

  EventScope scope;
  scope.tags["operation"] = std::string(operation);
  scope.fingerprint = std::move(fingerprint);
  json::Value app_state = current_app_state();
  if (!app_state.is_null()) scope.contexts["app_state"] = std::move(app_state);
  scope.contexts["operation"] = data.is_object() ? std::move(data) : json::Value::object();

  Event event;
  event.level = informational ? Level::info : Level::error;
  event.message = std::string(message);
  if (thread) {
    event.threads.push_back(std::move(*thread));
    event.debug_images = client->loaded_images();
  }
  client->capture_event(std::move(event), scope);
}

std::vector<std::string> fingerprint(std::string_view operation, std::string_view message) {
  std::vector<std::string> out{std::string(kDefaultGrouping), std::string(operation)};
  if (is_error_code(message)) out.emplace_back(message);
  return out;
}

void report(std::string_view operation, std::string_view message, json::Value data) {
  capture(operation, message, std::move(data), false, std::nullopt,
          fingerprint(operation, message));
}

void notice(std::string_view operation, std::string_view message, json::Value data) {
  capture(operation, message, std::move(data), true, std::nullopt,
          fingerprint(operation, message));
}

bool first_in_launch(std::string_view operation, std::string_view message) {
  ThreadLock lock(sent_mutex);
  return sent().emplace(std::string(operation), std::string(message)).second;
}

void notice_once(std::string_view operation, std::string_view message, json::Value data) {
  if (!first_in_launch(operation, message)) return;
  capture(operation, message, std::move(data), true, std::nullopt,
          {std::string(operation), std::string(message)});
}

void record(std::string_view category, json::Value data) {
  std::shared_ptr<ReportingClient> client = active_client();
  if (!client) return;
  Breadcrumb breadcrumb;
  breadcrumb.timestamp = time::system_clock().wall();
  breadcrumb.category = std::string(category);
  if (data.is_object()) breadcrumb.data = std::move(data);
  client->add_breadcrumb(std::move(breadcrumb));
}

void log_error(std::string_view message, std::source_location where) {
  // The line can end up in logs that leave the machine; it is scrubbed like the event.
  std::string line = scrub_text(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  json::Value data = json::Value::object();
  data["file"] = where.file_name();
  data["line"] = where.line();
  report(kLogErrorOperation, message, std::move(data));
}

bool flush() {
  std::shared_ptr<ReportingClient> client = active_client();
  if (!client) return false;
  return client->flush(kFlushTimeout);
}

std::string error_chain(const std::exception& error) {
  std::string out = own_text(error);
  append_causes(error, out);
  return out;
}

std::optional<Event> prepare_event(Event event) {
  event.server_name.reset();
  Result<json::Value> json = to_json(event);
  if (!json.ok()) return std::nullopt;
  scrub(*json);
  Result<Event> scrubbed = event_from_json(std::move(json).value());
  if (!scrubbed.ok()) return std::nullopt;
  return std::move(scrubbed).value();
}

std::optional<Breadcrumb> breadcrumb_hook(Breadcrumb breadcrumb) {
  if (breadcrumb.message) breadcrumb.message = scrub_text(*breadcrumb.message);
  // The data is an object: its sensitive members are blanked, the others scrubbed.
  scrub(breadcrumb.data);
  std::shared_ptr<CrashReporterLink> link;
  {
    ThreadLock lock(breadcrumbs_mutex);
    std::deque<Breadcrumb>& ring = breadcrumb_ring();
    if (ring.size() >= kBreadcrumbCapacity) ring.pop_front();
    ring.push_back(breadcrumb);
    link = attached_reporter;
  }
  if (link) link->add_breadcrumb(breadcrumb);
  return breadcrumb;
}

std::vector<Breadcrumb> breadcrumbs() {
  ThreadLock lock(breadcrumbs_mutex);
  const std::deque<Breadcrumb>& ring = breadcrumb_ring();
  return {ring.begin(), ring.end()};
}

void set_app_state_provider(std::function<json::Value()> provider) {
  ThreadLock lock(app_state_mutex);
  app_state_provider() = std::move(provider);
}

void set_crash_reporter(std::shared_ptr<CrashReporterLink> link) {
  ThreadLock lock(breadcrumbs_mutex);
  attached_reporter = std::move(link);
}

void dismiss_crash_reporter() {
  std::shared_ptr<CrashReporterLink> link;
  {
    ThreadLock lock(breadcrumbs_mutex);
    link = std::exchange(attached_reporter, nullptr);
  }
  if (link) link->say_goodbye();
}

void attach_crash_reporter(std::shared_ptr<CrashReporterLink> link) {
  // Held throughout: a user established meanwhile (set_crash_reporter_user) and a breadcrumb
  // recorded meanwhile reach the link once it is attached.
  ThreadLock lock(breadcrumbs_mutex);
  apply_scope_tags(*link);
  if (std::optional<std::string> id = production::installation_id()) link->set_user(ReportUser{*id});
  for (const Breadcrumb& breadcrumb : breadcrumb_ring()) link->add_breadcrumb(breadcrumb);
  attached_reporter = std::move(link);
}

void set_crash_reporter_user(const ReportUser& user) {
  std::shared_ptr<CrashReporterLink> link;
  {
    ThreadLock lock(breadcrumbs_mutex);
    link = attached_reporter;
  }
  if (link) link->set_user(user);
}

}  // namespace kestro::telemetry
