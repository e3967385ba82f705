// How long a Listen session takes to become active: the time from the start of the session to
// each start-up stage (the speech detector found, capture running, admission, activation) and to
// the delivery of its first turn, on the monotonic clock in whole milliseconds. Each stage leaves
// a "voice.startup" breadcrumb; activation appends "listen_startup" and the first turn
// "listen_first_turn" to the performance log.
//
// One small record per session, kept from begin until end; a record 600 s old is dropped by the
// next begin, so sessions whose end never came do not pile up. Nothing here fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace kestro::voice {

inline constexpr std::string_view kStartupBreadcrumb = "voice.startup";
inline constexpr std::string_view kListenStartupEvent = "listen_startup";
inline constexpr std::string_view kListenFirstTurnEvent = "listen_first_turn";
inline constexpr std::chrono::seconds kStartupRecordLifetime{600};

class StartupTimings {
 public:
  // `append_performance_event` adds an event to the performance log (none: the events are only
  // built).
  explicit StartupTimings(std::function<void(json::Value)> append_performance_event,
                          const time::Clock& clock = time::system_clock());

  // A fresh record for the session (replacing one of the same id); drops the old ones.
  void begin(const std::string& session_id);
  // Records `<stage>Ms` (a stage recorded again keeps its place and takes the new value).
  void stage(const std::string& session_id, std::string_view stage);
  // The stage "activated", the activation instant, and one "listen_startup" event.
  void activated(const std::string& session_id);
  // The first call for a session writes "listen_first_turn"; later ones nothing.
  void first_turn(const std::string& session_id, std::uint64_t turn_end_ms,
                  std::optional<std::chrono::nanoseconds> recognized_at);
  void end(const std::string& session_id);

  std::size_t size();

 private:
  struct Timing {
    json::Value stages = json::Value::object();
    std::chrono::nanoseconds started{0};
    std::optional<std::chrono::nanoseconds> activated;
    bool first_turn_reported = false;
  };

  std::int64_t elapsed_ms(std::chrono::nanoseconds since) const;

  std::function<void(json::Value)> append_;
  const time::Clock& clock_;
  // Held across the breadcrumb and log calls.
  ThreadMutex mutex_;
  std::map<std::string, Timing> sessions_ KESTRO_GUARDED_BY(mutex_);
};

}  // namespace kestro::voice
