// A reporting client that keeps what it is given in memory, for tests of any subsystem.
//
// It behaves like the delivering client where the reporting functions can tell: it runs the
// before-breadcrumb hook (breadcrumb_hook) and keeps the most recent breadcrumbs, applies the
// per-event scope, attaches its breadcrumbs, and runs the before-send hook (prepare_event), so
// recorded events are the scrubbed events that would leave the process.
//
//   auto client = std::make_shared<telemetry::RecordingClient>();
//   telemetry::ClientGuard installed(client);
//   ... code under test ...
//   EXPECT_EQ(client->events_for("local_storage").size(), 1u);
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/thread_mutex.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/reporting_client.h"

namespace kestro::telemetry {

class RecordingClient final : public ReportingClient {
 public:
  struct Options {
    std::function<std::optional<Event>(Event)> before_send = prepare_event;
    std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb = breadcrumb_hook;
    std::size_t max_breadcrumbs = kBreadcrumbCapacity;
    bool flush_result = true;
  };

  // One delivered event, with the parts tests look at most.
  struct Recorded {
    Level level;
    std::string operation;  // the tag "operation"
    std::string message;
    std::vector<std::string> fingerprint;
    json::Value data;  // the context "operation"
    Event event;
  };

  RecordingClient();
  explicit RecordingClient(Options options);

  bool is_active() const override { return true; }
  void capture_event(Event event, const EventScope& scope) override;
  void add_breadcrumb(Breadcrumb breadcrumb) override;
  json::Value loaded_images() const override { return json::Value::array(); }
  bool flush(std::chrono::milliseconds timeout) override;

  std::vector<Recorded> events() const;
  std::vector<Recorded> events_for(std::string_view operation) const;
  // Events the before-send hook dropped.
  std::size_t dropped() const;
  std::vector<Breadcrumb> breadcrumbs() const;
  // The time-out of every flush request, in order.
  std::vector<std::chrono::milliseconds> flush_requests() const;
  void clear();

 private:
  Options options_;
  mutable ThreadMutex mutex_;
  std::vector<Recorded> events_ KESTRO_GUARDED_BY(mutex_);
  std::size_t dropped_ KESTRO_GUARDED_BY(mutex_) = 0;
  std::vector<Breadcrumb> breadcrumbs_ KESTRO_GUARDED_BY(mutex_);
  std::vector<std::chrono::milliseconds> flush_requests_ KESTRO_GUARDED_BY(mutex_);
};

}  // namespace kestro::telemetry
