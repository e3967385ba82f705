// The delivering error-reporting client: events, breadcrumbs and release-health sessions sent as
// envelopes of the Sentry event protocol to the project that the DSN names.
//
//   SentryOptions options;
//   options.dsn = "https://<public key>@<host>/<project id>";
//   options.release = "kestro@" + std::string(names::kVersion);
//   options.before_send = prepare_event;
//   auto client = std::make_shared<SentryClient>(std::move(options));
//   ClientGuard installed(client);
//
// Capturing never blocks on the network: the hooks run on the caller's thread, and the finished
// envelope goes into a bounded queue that one background thread ("kestro-reports") delivers in
// order. When the queue is full the newest envelope is dropped. The thread starts with the first
// envelope and sends through the process's shared HTTP client (http::shared_client) unless the
// options ask for a client of its own; a process that sends nothing starts neither.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/http/client.h"
#include "base/time/clock.h"
#include "src/telemetry/reporter_scope.h"
#include "src/telemetry/reporting_client.h"

namespace kestro::telemetry {

// Identifies this client to the ingestion service (X-Sentry-Auth, User-Agent, the event's sdk).
inline constexpr std::string_view kClientName = "kestro-native";
inline constexpr std::string_view kClientVersion = "1.0.0";

// The parts of a DSN, https://<public key>@<host>[:port][/<path>]/<project id>.
struct Dsn {
  std::string public_key;
  std::string origin;       // "https://host[:port]"
  std::string path_prefix;  // "" or "/<path>"
  std::string project_id;   // decimal digits

  // https://<host>[/<path>]/api/<project id>/envelope/
  std::string envelope_url() const;
  // The X-Sentry-Auth header value (protocol version 7, the public key, this client).
  std::string auth_header() const;
};

// Fails ("DSN_INVALID: ...") unless the text is an https URL with a user part (the public key)
// and a path that ends in a numeric project id. The error never quotes the DSN.
Result<Dsn> parse_dsn(std::string_view text);

// The ELF images loaded into this process that carry a GNU build id, in the protocol's
// debug-image form: type "elf", code_file, image_addr ("0x..."), image_size, debug_id (the first
// 16 bytes of the build id as a little-endian GUID) and code_id (the whole build id in hex).
json::Value elf_debug_images();

struct SentryOptions {
  // An unusable DSN leaves the client disabled.
  std::string dsn;
  std::string release;
  std::string environment = "production";
  // The share of events sent, 0.0 to 1.0.
  double sample_rate = 1.0;
  std::size_t max_breadcrumbs = 100;
  // May change or drop (nullopt) each event just before it is queued; runs on the caller's thread.
  std::function<std::optional<Event>(Event)> before_send;
  // May change or drop each breadcrumb before it is kept.
  std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb;
  // Starts a release-health session at construction; end_session() ends it.
  bool auto_session_tracking = false;
  // How long the destructor waits for queued envelopes before it abandons them.
  std::chrono::milliseconds shutdown_timeout{2000};
  // Envelopes waiting for delivery, the one being sent not counted.
  std::size_t queue_capacity = 64;
  // The transport: the shared client for the default options; tests trust their own authority here.
  http::ClientOptions http;
  // Bounds each delivery, from connecting to the end of the reply.
  std::chrono::milliseconds request_timeout{30'000};
  http::Proxy proxy = http::Proxy::kSystem;
  const time::Clock* clock = &time::system_clock();
};

class SentryClient final : public ReportingClient, public ReporterScope {
 public:
  explicit SentryClient(SentryOptions options);
  // Ends a running session, waits up to the shutdown time-out for the queue, then abandons what
  // is left (cancelling a request in flight) and stops the delivery thread.
  ~SentryClient() override;
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  // False when the DSN was unusable.
  bool is_active() const override { return dsn_.has_value(); }
  void capture_event(Event event, const EventScope& scope) override;
  void add_breadcrumb(Breadcrumb breadcrumb) override;
  json::Value loaded_images() const override { return elf_debug_images(); }
  // True when the queue was empty and nothing was in flight within `timeout`.
  bool flush(std::chrono::milliseconds timeout) override;

  // The client's scope. Thread-safe.
  void set_tag(std::string_view key, std::string_view value) override;
  void set_user(const ReportUser& user) override;
  // A context every later event carries under `key` (the event's own contexts of that name win).
  void set_context(std::string_view key, json::Value value);
  void remove_tag(std::string_view key);
  void clear_user();
  // A member of the "extra" object every later event carries (the event's own members win).
  void set_extra(std::string_view key, json::Value value);
  void remove_extra(std::string_view key);

  // Ends the running session as exited (not crashed) and queues its final update. Does nothing
  // when there is none.
  void end_session();

  // Envelopes dropped because the queue was full or the service asked for a pause.
  std::size_t dropped_envelopes() const;

 private:
  struct Item {
    std::string type;      // "event", "session" or "attachment"
    std::string category;  // the rate-limit category: "error", "session" or "attachment"
    std::string payload;   // compact JSON; an attachment's bytes
    json::Value header = json::Value::object();  // item header members beyond type and length
  };
  struct Envelope {
    std::optional<std::string> event_id;
    std::vector<Item> items;
  };
  struct Session {
    codec::Uuid sid;
    time::WallTime started;
    std::chrono::nanoseconds started_monotonic;
    std::uint64_t errors = 0;
    bool init = true;  // the next update is the first one
  };
  enum class SessionEnd { kRunning, kExited };

  // The session update's payload; marks the session's first update as sent.
  Item session_item(Session& session, SessionEnd end) KESTRO_REQUIRES(mutex_);
  void enqueue(Envelope envelope);
  void run_worker();
  // Sends one envelope (blocking this thread) and applies the reply's rate limits.
  void deliver(Envelope envelope, http::Client* client);
  bool rate_limited(std::string_view category) KESTRO_REQUIRES(mutex_);
  // Pauses `category` ("" for all) until `until` at least.
  void pause(const std::string& category, std::chrono::nanoseconds until) KESTRO_REQUIRES(mutex_);
  bool sampled_in();

  SentryOptions options_;
  std::optional<Dsn> dsn_;

  // Signals changes of what it guards through changed_.
  mutable ThreadMutex mutex_;
  std::condition_variable changed_;
  json::Value tags_ KESTRO_GUARDED_BY(mutex_) = json::Value::object();
  std::optional<ReportUser> user_ KESTRO_GUARDED_BY(mutex_);
  json::Value contexts_ KESTRO_GUARDED_BY(mutex_) = json::Value::object();
  json::Value extras_ KESTRO_GUARDED_BY(mutex_) = json::Value::object();
  std::deque<Breadcrumb> breadcrumbs_ KESTRO_GUARDED_BY(mutex_);
  std::optional<Session> session_ KESTRO_GUARDED_BY(mutex_);
  std::deque<Envelope> queue_ KESTRO_GUARDED_BY(mutex_);
  bool in_flight_ KESTRO_GUARDED_BY(mutex_) = false;
  bool stopping_ KESTRO_GUARDED_BY(mutex_) = false;
  std::size_t dropped_ KESTRO_GUARDED_BY(mutex_) = 0;
  // Monotonic instants until which a category ("" for all) is paused.
  std::map<std::string, std::chrono::nanoseconds> paused_until_ KESTRO_GUARDED_BY(mutex_);
  std::thread worker_ KESTRO_GUARDED_BY(mutex_);

  // The delivery thread's event loop, and the destructor's request to give up on the envelope in
  // flight once the shutdown time-out has passed.
  struct Transport;
  std::unique_ptr<Transport> transport_;
};

// Parses a Retry-After value of whole seconds (missing or unreadable: 60 s).
std::chrono::seconds retry_after_seconds(std::optional<std::string_view> value);

// One quota of an X-Sentry-Rate-Limits header: the categories it covers (empty: all) and for how
// long.
struct RateLimit {
  std::vector<std::string> categories;
  std::chrono::seconds retry_after{0};
};
std::vector<RateLimit> parse_rate_limits(std::string_view header);

}  // namespace kestro::telemetry
