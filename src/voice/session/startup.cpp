/*
 * Keeps one timing record per session in a map guarded by a mutex, and reports from it to
 * telemetry and to the performance-event callback. begin must come first, since stage, activated
 * and first_turn ignore a session without a record; end drops the record.
 */
#include "src/voice/session/startup.h"

#include <utility>

#include "src/telemetry/reporting.h"

namespace kestro::voice {

StartupTimings::StartupTimings(std::function<void(json::Value)> append_performance_event, const time::Clock& clock)
    : append_(std::move(append_performance_event)), clock_(clock) {}

std::int64_t StartupTimings::elapsed_ms(std::chrono::nanoseconds since) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic() - since).count();
}

void StartupTimings::begin(const std::string& session_id) {
  ThreadLock lock(mutex_);
  const auto now = clock_.monotonic();
  // Clears records whose end never came; one exactly as old as the lifetime goes too.
  std::erase_if(sessions_, [now](const auto& entry) { return now - entry.second.started >= kStartupRecordLifetime; });
  Timing timing;
  timing.started = now;
  // A repeated begin for the same id starts over, losing its stages and the first-turn mark.
  sessions_.insert_or_assign(session_id, std::move(timing));
}

void StartupTimings::stage(const std::string& session_id, std::string_view stage) {
  ThreadLock lock(mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return;
  const std::int64_t ms = elapsed_ms(found->second.started);
  found->second.stages[std::string(stage) + "Ms"] = ms;
  telemetry::record(kStartupBreadcrumb, json::Value{{"sessionId", session_id}, {"stage", stage}, {"elapsedMs", ms}});
}

void StartupTimings::activated(const std::string& session_id) {
  // stage takes mutex_ itself, so it runs before the lock below; the record may vanish in between,
  // hence the second lookup.
  stage(session_id, "activated");
  ThreadLock lock(mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return;
  found->second.activated = clock_.monotonic();
  json::Value event{{"schemaVersion", 1}, {"eventType", kListenStartupEvent}, {"sessionId", session_id}};
  for (const auto& [key, value] : found->second.stages.items()) event[key] = value;
  // The callback runs with mutex_ held, so a slow one holds up the other methods.
  if (append_) append_(std::move(event));
}

void StartupTimings::first_turn(const std::string& session_id, std::uint64_t turn_end_ms,
                                std::optional<std::chrono::nanoseconds> recognized_at) {
  ThreadLock lock(mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end() || found->second.first_turn_reported) return;
  Timing& timing = found->second;
  timing.first_turn_reported = true;
  // A missing time point becomes null, not 0. A turn delivered at 12.4 s after activation at 10 s
  // gives 2400.
  const auto since = [this](const std::optional<std::chrono::nanoseconds>& at) {
    return at ? json::Value(elapsed_ms(*at)) : json::Value(nullptr);
  };
  json::Value event{{"schemaVersion", 1},
                    {"eventType", kListenFirstTurnEvent},
                    {"sessionId", session_id},
                    {"turnEndMs", turn_end_ms},
                    {"deliveredAfterActivationMs", since(timing.activated)},
                    {"recognitionMs", since(recognized_at)}};
  telemetry::record(kStartupBreadcrumb, event);
  if (append_) append_(std::move(event));
}

void StartupTimings::end(const std::string& session_id) {
  ThreadLock lock(mutex_);
  sessions_.erase(session_id);
}

std::size_t StartupTimings::size() {
  ThreadLock lock(mutex_);
  return sessions_.size();
}

}  // namespace kestro::voice
