// The error-reporting client behind the reporting functions, and the event and breadcrumb
// records it carries.
//
// The reporting functions (reporting.h) hand every event and breadcrumb to the process's current
// client. A client owns delivery (transport, queue, retries); what the reporting functions rely
// on is: a per-event scope (tags, fingerprint, contexts), breadcrumbs that pass a
// before-breadcrumb hook and are kept up to a limit, a before-send hook that may drop an event,
// and a flush with a time-out. Without a client, nothing is sent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace kestro::telemetry {

enum class Level { debug, info, warning, error, fatal };

// "debug", "info", "warning", "error" or "fatal".
const char* level_name(Level level);

struct Breadcrumb {
  time::WallTime timestamp{};
  std::string type = "default";
  std::string category;
  std::optional<std::string> message;
  json::Value data = json::Value::object();
  Level level = Level::info;
};

// The breadcrumb in the event protocol's JSON form: timestamp (seconds since the Unix epoch),
// type, category, message (when set), data (when not empty), level.
json::Value to_json(const Breadcrumb& breadcrumb);

// An outgoing event. The members the reporting functions set are typed; everything else a
// client puts on the event (ids, timestamps, release, user, breadcrumbs ...) lives in `other`,
// so that the whole event passes through its JSON form for scrubbing.
struct Event {
  Level level = Level::error;
  std::optional<std::string> message;
  std::optional<std::string> server_name;
  json::Value tags = json::Value::object();      // text values
  std::vector<std::string> fingerprint;
  json::Value contexts = json::Value::object();  // each context an object
  json::Value threads = json::Value::array();    // thread records
  json::Value debug_images = json::Value::array();
  json::Value other = json::Value::object();
};

// The event's JSON form. Fails when a text or member name is not valid UTF-8.
Result<json::Value> to_json(const Event& event);

// Reads an event back from its JSON form. Fails when a typed member has the wrong shape.
Result<Event> event_from_json(json::Value json);

// A file sent along with one event (an envelope item of type "attachment"). Its bytes are sent as
// they are: the before-send hook never sees them.
struct Attachment {
  std::string filename;
  // "event.attachment" for a plain file, "event.minidump" for a crash's minidump.
  std::string attachment_type = "event.attachment";
  std::string content_type = "application/octet-stream";
  std::string bytes;
};

// What the reporting functions set for one event only. It is applied on top of the client's own
// scope, so concurrent events from different threads never mix their tags or contexts.
struct EventScope {
  json::Value tags = json::Value::object();
  std::vector<std::string> fingerprint;
  json::Value contexts = json::Value::object();
  // Sent in the event's envelope when the event is.
  std::vector<Attachment> attachments;
};

class ReportingClient {
 public:
  virtual ~ReportingClient() = default;

  // Whether events and breadcrumbs are taken at all.
  virtual bool is_active() const = 0;

  // Applies the client's scope and `scope` to the event, runs the before-send hook and queues
  // the result for delivery.
  virtual void capture_event(Event event, const EventScope& scope) = 0;

  // Runs the before-breadcrumb hook and keeps the result among the most recent breadcrumbs.
  virtual void add_breadcrumb(Breadcrumb breadcrumb) = 0;

  // The images loaded into the process, in the event protocol's debug-image form.
  virtual json::Value loaded_images() const = 0;

  // Delivers everything queued, waiting at most `timeout`; false when time ran out.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

// The process's current client, or nullptr. Any thread.
std::shared_ptr<ReportingClient> current_client();

// Replaces the current client (nullptr: none) and returns the previous one. From the first call
// on, the file layer (base/files) reports its fallbacks through notice_once and log_error.
std::shared_ptr<ReportingClient> set_client(std::shared_ptr<ReportingClient> client);

// Makes a client current for its lifetime and restores the previous one afterwards.
class ClientGuard {
 public:
  explicit ClientGuard(std::shared_ptr<ReportingClient> client)
      : previous_(set_client(std::move(client))) {}
  ~ClientGuard() { set_client(std::move(previous_)); }
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;

 private:
  std::shared_ptr<ReportingClient> previous_;
};

}  // namespace kestro::telemetry
