// The hang watchdog: a thread ("kestro-watchdog") that notices a main thread which no longer runs
// its event loop, a visible page that stopped sending heartbeats and its own starvation, and tells
// a system sleep apart from all three so that a closed lid is never reported as a hang.
//
// Each cycle parks the thread (2 s while a page is visible, else 6 s), then measures how long it
// was away on the monotonic clock (which stops in suspend) and on the sleep-counting clock
// (CLOCK_BOOTTIME, which does not). It keeps one probe posted to the main thread at a time; the
// probe's run is the main thread's acknowledgement. Pages are asked for a heartbeat with the event
// "telemetry-heartbeat-probe"; their answers arrive through `telemetry_heartbeat` (heartbeats()).
//
// Everything the loop needs of the application and of time comes through WatchdogHost and a
// time::Clock, so tests drive the loop cycle by cycle with a manual clock and a main loop of their
// own, without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/telemetry/heartbeats.h"
#include "src/telemetry/main_thread_stack.h"

namespace kestro::telemetry {

inline constexpr std::string_view kWatchdogThreadName = "kestro-watchdog";
inline constexpr std::string_view kWatchdogCategory = "watchdog";
inline constexpr std::string_view kHeartbeatProbeEvent = "telemetry-heartbeat-probe";
inline constexpr std::string_view kWebviewUnresponsiveOperation = "webview_unresponsive";
inline constexpr std::string_view kWebviewUnresponsiveMessage = "Visible webview stopped responding";
inline constexpr std::string_view kMainThreadHangOperation = "native_main_thread_hang";
inline constexpr std::string_view kMainThreadHangMessage = "Main thread has not processed a watchdog probe";
inline constexpr std::string_view kCouldNotStartWatchdog = "could not start diagnostics watchdog";
// fill_main_thread() never ran: main_thread() is null.
inline constexpr std::string_view kMainThreadNotRegistered = "not_registered";

// Parks while some page is visible, and while none is.
inline constexpr std::chrono::seconds kVisiblePark{2};
inline constexpr std::chrono::seconds kIdlePark{6};
// Away longer than this on either clock: the machine slept.
inline constexpr std::chrono::seconds kResumeGap{15};
// Woken later than the park plus this: the thread was starved.
inline constexpr std::chrono::seconds kStarvationSlack{3};
// The last probe counts as pending (not run yet) after the park plus this.
inline constexpr std::chrono::seconds kPendingSlack{2};
// Unacknowledged for longer than this: the main thread is asked directly.
inline constexpr std::chrono::seconds kHangThreshold{10};
// A visible page silent for longer than this is probed.
inline constexpr std::chrono::seconds kSilenceLimit{15};
inline constexpr std::chrono::seconds kWebviewProbeWait{2};
inline constexpr std::chrono::milliseconds kWebviewProbePoll{50};
inline constexpr std::chrono::seconds kMainThreadProbeWait{1};

using HeartbeatMap = std::map<std::string, HeartbeatRecord, std::less<>>;

struct SilentWebview {
  std::string label;
  std::chrono::nanoseconds silence{};
  bool operator==(const SilentWebview&) const = default;
};

// With `reset`: every record's last heartbeat becomes `now` and its reported flag is cleared; the
// result is empty. Otherwise: each visible, not yet reported record silent for more than 15 s, with
// its silence, in map order; those records are marked reported.
std::vector<SilentWebview> silent_webviews(HeartbeatMap& records, std::chrono::nanoseconds now, bool reset);

// The main thread in the error-reporting protocol's thread form: id, name "main", the frames
// outermost first (each only its instruction address), registers pc and sp.
json::Value main_thread_record(const StackSample& sample);

// The sampled main thread (main_thread()), or why it cannot be had.
Result<json::Value> main_thread_stack();

// A one-shot reply from the main thread. Any thread.
class MainThreadReply {
 public:
  void send();
  // True once send() ran, waiting at most `limit` (real time) for it.
  bool wait(std::chrono::nanoseconds limit);
  bool arrived();

 private:
  ThreadMutex mutex_;
  std::condition_variable changed_;
  bool arrived_ KESTRO_GUARDED_BY(mutex_) = false;
};

// What the watchdog needs of the application.
class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  // Posts `task` to the main thread's event loop; false once that loop is gone.
  virtual bool post_to_main(std::function<void()> task) = 0;
  // Whether `label` still names a webview window.
  virtual bool webview_exists(std::string_view label) = 0;
  // Emits "telemetry-heartbeat-probe" with a null payload to `label`; false when that failed.
  virtual bool emit_probe(std::string_view label) = 0;
  // Parks the watchdog thread for `duration`; Watchdog::wake ends the park early.
  virtual void park(std::chrono::nanoseconds duration) = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
  // Waits for the main thread's reply, at most `limit`.
  virtual bool await_reply(MainThreadReply& reply, std::chrono::nanoseconds limit) = 0;
  // The main thread's stack (main_thread_stack in the application).
  virtual Result<json::Value> main_thread_stack() = 0;
  // Milliseconds since the process started and the last start-up step it reached.
  virtual std::uint64_t process_uptime_ms() = 0;
  virtual std::string last_startup_step() = 0;
};

// The watchdog loop with its state. Runs on one thread; the probes it posts touch only the shared
// acknowledgement.
class Watchdog {
 public:
  Watchdog(WatchdogHost& host, Heartbeats& heartbeats, const time::Clock& clock);

  // Runs cycles until posting a probe fails (the event loop has ended).
  void run();
  // One cycle: park, measure, look at the pages and the main thread. False when the main thread's
  // event loop is gone and the watchdog should end.
  bool cycle();

  // The probes of one page and of the main thread.
  bool webview_answers(std::string_view label);
  bool main_thread_answers();

 private:
  struct Acknowledgement {
    ThreadMutex mutex;
    std::chrono::nanoseconds at KESTRO_GUARDED_BY(mutex){};
  };

  std::chrono::nanoseconds acknowledged() const;
  void acknowledge_now();
  std::optional<std::chrono::nanoseconds> wall_since(std::chrono::nanoseconds mark) const;
  json::Value seconds_since_resume() const;
  bool post_probe();

  WatchdogHost& host_;
  Heartbeats& heartbeats_;
  const time::Clock& clock_;
  std::shared_ptr<Acknowledgement> acknowledgement_;
  std::chrono::nanoseconds tick_;
  std::chrono::nanoseconds wall_mark_;
  bool hang_reported_ = false;
  std::optional<std::chrono::nanoseconds> resume_mark_;
};

// The payload duration form: unsigned whole milliseconds, negative spans as 0.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds span);

}  // namespace kestro::telemetry
