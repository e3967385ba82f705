// Heartbeats of the webview pages: every page calls `telemetry_heartbeat` with its visibility
// every 5 seconds while it is visible, at every change of visibility and when it is probed. The
// hang watchdog reads the records (heartbeats()) to find visible pages that fell silent, and is
// woken at once when a page becomes visible so that it re-plans its probing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/thread_mutex.h"
#include "base/time/clock.h"

namespace kestro::telemetry {

// The step marked by the first heartbeat of the process.
inline constexpr std::string_view kFirstHeartbeatStep = "first_heartbeat";

struct HeartbeatRecord {
  // Monotonic time of the last heartbeat.
  std::chrono::nanoseconds last{};
  bool visible = false;
  // The watchdog has reported the page as silent since its last heartbeat.
  bool reported = false;
};

// The records by webview label, and the watchdog to wake. The process has one (heartbeats());
// tests make their own. Thread-safe.
class Heartbeats {
 public:
  using Wake = std::function<void()>;

  explicit Heartbeats(const time::Clock& clock = time::system_clock()) : clock_(&clock) {}
  Heartbeats(const Heartbeats&) = delete;
  Heartbeats& operator=(const Heartbeats&) = delete;

  // Sets the watchdog's wake-up once (start_hang_watchdog sets it); later calls change nothing.
  void set_watchdog(Wake wake);

  // The body of `telemetry_heartbeat`: marks "first_heartbeat" on the first call, then sets the
  // record of `label` to {now, visible, not reported}; when the page became visible (no record
  // before, or one that was not visible) and a watchdog is set, wakes it, under the lock.
  void beat(std::string_view label, bool visible);

  // Runs `visit` on the records under the lock (the watchdog's reads and resets).
  void with_records(const std::function<void(std::map<std::string, HeartbeatRecord, std::less<>>&)>& visit);

 private:
  const time::Clock* clock_;
  ThreadMutex mutex_;
  std::map<std::string, HeartbeatRecord, std::less<>> records_ KESTRO_GUARDED_BY(mutex_);
  std::shared_ptr<Wake> wake_ KESTRO_GUARDED_BY(mutex_);
  bool first_ KESTRO_GUARDED_BY(mutex_) = true;
};

// The heartbeat records of the process.
Heartbeats& heartbeats();

// The IPC command `telemetry_heartbeat` of the calling window `label`: heartbeats().beat.
void telemetry_heartbeat(std::string_view label, bool visible);

}  // namespace kestro::telemetry
