/*
 * Keeps the latest heartbeat per webview label under one mutex, which page beats and the
 * watchdog's visits share.
 */
#include "src/telemetry/heartbeats.h"

#include <utility>

#include "src/telemetry/startup_steps.h"

namespace kestro::telemetry {

void Heartbeats::set_watchdog(Wake wake) {
  ThreadLock lock(mutex_);
  if (!wake_) wake_ = std::make_shared<Wake>(std::move(wake));
}

void Heartbeats::beat(std::string_view label, bool visible) {
  bool first = false;
  {
    ThreadLock lock(mutex_);
    first = std::exchange(first_, false);
  }
  // Called with mutex_ released, so marking the step cannot hold up other beats.
  if (first) startup_step(kFirstHeartbeatStep);

  const auto now = clock_->monotonic();
  ThreadLock lock(mutex_);
  auto it = records_.find(label);
  // Must be read before the record is overwritten; hidden then visible wakes, visible twice does
  // not.
  const bool was_visible = it != records_.end() && it->second.visible;
  const HeartbeatRecord record{now, visible, false};
  if (it == records_.end()) {
    records_.emplace(std::string(label), record);
  } else {
    it->second = record;
  }
  // Runs with mutex_ held, so the callback must not call back into this object.
  if (visible && !was_visible && wake_ && *wake_) (*wake_)();
}

void Heartbeats::with_records(
    const std::function<void(std::map<std::string, HeartbeatRecord, std::less<>>&)>& visit) {
  ThreadLock lock(mutex_);
  visit(records_);
}

Heartbeats& heartbeats() {
  // Never deleted, so threads still beating during exit find it alive.
  static auto* book = new Heartbeats();
  return *book;
}

void telemetry_heartbeat(std::string_view label, bool visible) { heartbeats().beat(label, visible); }

}  // namespace kestro::telemetry
