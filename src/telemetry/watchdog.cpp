/*
 * Drives the watchdog loop: run() repeats cycle(), which parks, measures the time away, judges the
 * visible pages and then the main thread, and ends when a new probe can no longer be posted.
 * Judgement rests on two kinds of stamp: each page's last heartbeat, and the acknowledgement that
 * a posted probe writes from the main thread under its own mutex. Both are moved to the present
 * after a sleep or a starved wake-up, so that time does not count as silence. Lesser findings go
 * to record(), page and hang reports to capture().
 */
#include "src/telemetry/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "src/telemetry/reporting.h"

namespace kestro::telemetry {
namespace {

using std::chrono::nanoseconds;

std::vector<std::string> event_fingerprint(std::string_view operation) {
  return {std::string(kDefaultGrouping), std::string(operation)};
}

// Addresses in the protocol's form: "0x" and lower-case hexadecimal.
std::string hex_address(std::uint64_t address) {
  // "0x", at most 16 digits and the terminator take 19 characters, so the text is never cut.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

std::uint64_t whole_milliseconds(nanoseconds span) {
  // Tested before the cast to unsigned, which would turn a negative span into a huge number. The
  // division drops fractions: 1,999,999 ns gives 1.
  if (span.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

std::vector<SilentWebview> silent_webviews(HeartbeatMap& records, nanoseconds now, bool reset) {
  std::vector<SilentWebview> silent;
  for (auto& [label, record] : records) {
    if (reset) {
      record.last = now;
      record.reported = false;
      continue;
    }
    // A heartbeat stamped later than `now` counts as no silence rather than a negative one.
    const nanoseconds silence = std::max(now - record.last, nanoseconds{0});
    if (record.visible && !record.reported && silence > kSilenceLimit) {
      silent.push_back({label, silence});
      // Set before the caller has probed the page, so later calls pass over it until the flag is
      // cleared, whatever the probe finds.
      record.reported = true;
    }
  }
  return silent;
}

json::Value main_thread_record(const StackSample& sample) {
  json::Value frames = json::Value::array();
  // Samples list the innermost address first; the protocol wants the outermost caller first.
  for (auto it = sample.frames.rbegin(); it != sample.frames.rend(); ++it) {
    frames.push_back(json::Value{{"instruction_addr", hex_address(*it)}});
  }
  json::Value thread = json::Value::object();
  thread["id"] = sample.thread_id;
  thread["name"] = "main";
  thread["stacktrace"] = json::Value{
      {"frames", std::move(frames)},
      {"registers", json::Value{{"pc", hex_address(sample.pc)}, {"sp", hex_address(sample.sp)}}}};
  thread["crashed"] = false;
  thread["current"] = false;
  return thread;
}

Result<json::Value> main_thread_stack() {
  const Result<ThreadSampler>* cell = main_thread();
  if (cell == nullptr) return Err(kMainThreadNotRegistered);
  if (!cell->ok()) return Err(cell->error());
  const StackSample sample = KESTRO_TRY((*cell)->sample());
  return main_thread_record(sample);
}

void MainThreadReply::send() {
  {
    // The flag changes under the mutex that wait() holds while testing it, so the notification
    // cannot fall unseen between that test and the wait.
    ThreadLock lock(mutex_);
    arrived_ = true;
  }
  changed_.notify_all();
}

bool MainThreadReply::wait(nanoseconds limit) {
  // Fixed once, so spurious wake-ups do not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ThreadLock lock(mutex_);
  while (!arrived_) {
    // At the deadline the flag is read once more, so a reply that lands just then still counts.
    if (!lock.wait_until(changed_, deadline)) return arrived_;
  }
  return true;
}

bool MainThreadReply::arrived() {
  ThreadLock lock(mutex_);
  return arrived_;
}

Watchdog::Watchdog(WatchdogHost& host, Heartbeats& heartbeats, const time::Clock& clock)
    : host_(host), heartbeats_(heartbeats), clock_(clock), acknowledgement_(std::make_shared<Acknowledgement>()),
      tick_(clock.monotonic()), wall_mark_(clock.host()) {
  // Starts as if the main thread had just answered; otherwise the first cycle would measure its
  // silence from clock zero.
  acknowledgement_->at = tick_;
}

nanoseconds Watchdog::acknowledged() const {
  ThreadLock lock(acknowledgement_->mutex);
  return acknowledgement_->at;
}

void Watchdog::acknowledge_now() {
  const nanoseconds now = clock_.monotonic();
  ThreadLock lock(acknowledgement_->mutex);
  acknowledgement_->at = now;
}

std::optional<nanoseconds> Watchdog::wall_since(nanoseconds mark) const {
  const nanoseconds now = clock_.host();
  // A clock reading behind the mark has no meaningful span; seconds_since_resume() turns this into
  // 0, while null there means no resume was seen yet.
  if (now < mark) return std::nullopt;
  return now - mark;
}

json::Value Watchdog::seconds_since_resume() const {
  if (!resume_mark_) return nullptr;
  const nanoseconds since = wall_since(*resume_mark_).value_or(nanoseconds{0});
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void Watchdog::run() {
  while (cycle()) {
  }
}

bool Watchdog::cycle() {
  // 1. Park briefly while some visible page still has its window.
  std::vector<std::string> visible;
  heartbeats_.with_records([&](HeartbeatMap& records) {
    for (const auto& [label, record] : records) {
      if (record.visible) visible.push_back(label);
    }
  });
  // A visible record whose window is gone does not keep the park short. The labels were copied out
  // first, so the host is asked outside the records callback.
  const bool any_visible =
      std::any_of(visible.begin(), visible.end(), [&](const std::string& label) { return host_.webview_exists(label); });
  const nanoseconds park = any_visible ? nanoseconds{kVisiblePark} : nanoseconds{kIdlePark};

  // 2.
  host_.park(park);

  // 3. How long were we away, awake and in total?
  const nanoseconds now = clock_.monotonic();
  const nanoseconds wall_now = clock_.host();
  const std::optional<nanoseconds> wall =
      wall_now < wall_mark_ ? std::nullopt : std::optional<nanoseconds>(wall_now - wall_mark_);
  const nanoseconds elapsed = now - tick_;
  const nanoseconds overshoot = std::max(elapsed - park, nanoseconds{0});
  tick_ = now;
  wall_mark_ = wall_now;
  // Parked for 6 s with the lid closed for 60 s, the monotonic clock shows about 6 s but the host
  // clock about 66 s, over 15: resumed. Parked for 2 s and back after 6 s on both clocks, the
  // thread is past 2 + 3 s but not past 15: starved. The two exclude each other, and a sleep takes
  // precedence.
  const bool resumed = elapsed > kResumeGap || (wall && *wall > kResumeGap);
  const bool starved = !resumed && elapsed > park + kStarvationSlack;
  if (resumed || starved) {
    // Must precede the reading of `unanswered` below, or the time this thread was away would be
    // held against the main thread.
    acknowledge_now();
    hang_reported_ = false;
  }
  if (resumed) resume_mark_ = wall_now;
  if (starved) {
    record(kWatchdogCategory,
           json::Value{{"event", "watchdog_starved"}, {"watchdogDelayMs", whole_milliseconds(overshoot)}});
  }

  // 4.
  const nanoseconds unanswered = clock_.monotonic() - acknowledged();
  // After a 2 s park, a probe that ran promptly leaves about 2 s unanswered; above 4 s it is taken
  // as still queued.
  const bool pending = unanswered > park + kPendingSlack;

  // 5. Silent pages.
  std::vector<SilentWebview> silent;
  const nanoseconds pages_now = clock_.monotonic();
  // Pages are not judged in a cycle that slept, starved or has a late main thread: their silence
  // starts again from pages_now and nothing is returned.
  heartbeats_.with_records(
      [&](HeartbeatMap& records) { silent = silent_webviews(records, pages_now, resumed || starved || pending); });
  for (const SilentWebview& page : silent) {
    if (!host_.webview_exists(page.label)) continue;
    // This may block for about 2 s, which is why the acknowledgement's age is measured again
    // below. An answer does not suppress the report; it is sent as answersProbe.
    const bool answered = webview_answers(page.label);
    json::Value data = json::Value::object();
    data["window"] = page.label;
    data["answersProbe"] = answered;
    data["unresponsiveMs"] = whole_milliseconds(page.silence);
    data["mainThreadAcknowledgedMs"] = whole_milliseconds(clock_.monotonic() - acknowledged());
    data["watchdogDelayMs"] = whole_milliseconds(overshoot);
    data["secondsSinceResume"] = seconds_since_resume();
    capture(kWebviewUnresponsiveOperation, kWebviewUnresponsiveMessage, std::move(data), false, std::nullopt,
            event_fingerprint(kWebviewUnresponsiveOperation));
  }

  // 6. The main thread.
  if (unanswered <= kHangThreshold || hang_reported_) {
    hang_reported_ = hang_reported_ && pending;
    // The earlier probe is still queued; posting another each cycle would pile them up behind a
    // blocked main thread.
    if (pending) return true;
    return post_probe();
  }
  if (main_thread_answers()) {
    record(kWatchdogCategory,
           json::Value{{"event", "late_probe_answered"}, {"unresponsiveMs", whole_milliseconds(unanswered)}});
    // The direct question was answered, so the main thread is slow rather than hung: only a
    // breadcrumb is left and its silence starts again.
    acknowledge_now();
    hang_reported_ = false;
  } else {
    json::Value windows = json::Value::array();
    std::optional<nanoseconds> last_heartbeat;
    const nanoseconds hang_now = clock_.monotonic();
    heartbeats_.with_records([&](HeartbeatMap& records) {
      for (const auto& [label, record] : records) {
        if (!record.visible) continue;
        windows.push_back(label);
        const nanoseconds since = std::max(hang_now - record.last, nanoseconds{0});
        // Keeps the shortest silence, that is the most recent heartbeat of the visible pages;
        // without a visible page it stays empty and is sent as null.
        if (!last_heartbeat || since < *last_heartbeat) last_heartbeat = since;
      }
    });
    Result<json::Value> stack = host_.main_thread_stack();
    json::Value data = json::Value::object();
    data["unresponsiveMs"] = whole_milliseconds(unanswered);
    data["watchdogDelayMs"] = whole_milliseconds(overshoot);
    data["secondsSinceResume"] = seconds_since_resume();
    data["visibleWindows"] = std::move(windows);
    data["lastHeartbeatMs"] = last_heartbeat ? json::Value(whole_milliseconds(*last_heartbeat)) : json::Value(nullptr);
    data["processUptimeMs"] = host_.process_uptime_ms();
    data["lastStartupStep"] = host_.last_startup_step();
    // A failed sample does not hold back the report: its error text takes the place of "captured"
    // and no thread is attached.
    data["mainThreadStack"] = stack.ok() ? std::string("captured") : stack.error();
    std::optional<json::Value> thread;
    if (stack.ok()) thread = std::move(stack).value();
    capture(kMainThreadHangOperation, kMainThreadHangMessage, std::move(data), false, std::move(thread),
            event_fingerprint(kMainThreadHangOperation));
    hang_reported_ = true;
  }
  if (pending) return true;
  return post_probe();
}

// The probe stamps the time at which it runs, not the time it was posted. It shares ownership of
// the acknowledgement, so one that runs late still has a place to write, but it holds the clock
// only by address, so the clock must outlive it. False means the event loop is gone and ends
// run().
bool Watchdog::post_probe() {
  // 7. The probe only marks that the main thread got round to it.
  return host_.post_to_main([acknowledgement = acknowledgement_, clock = &clock_] {
    const nanoseconds now = clock->monotonic();
    ThreadLock lock(acknowledgement->mutex);
    acknowledgement->at = now;
  });
}

bool Watchdog::webview_answers(std::string_view label) {
  const nanoseconds start = clock_.monotonic();
  if (!host_.emit_probe(label)) return false;
  // Emitting may itself use up the whole wait; then no poll is made.
  if (clock_.monotonic() - start >= kWebviewProbeWait) return false;
  for (;;) {
    host_.sleep(kWebviewProbePoll);
    bool answered = false;
    heartbeats_.with_records([&](HeartbeatMap& records) {
      auto it = records.find(label);
      // Only a heartbeat at or after `start` counts as an answer, so heartbeats must be stamped on
      // this same clock. A page without a record runs into the time limit.
      answered = it != records.end() && it->second.last >= start;
    });
    if (answered) return true;
    if (clock_.monotonic() - start >= kWebviewProbeWait) return false;
  }
}

bool Watchdog::main_thread_answers() {
  // Shared with the posted task, which may run after the wait has given up and this function has
  // returned.
  auto reply = std::make_shared<MainThreadReply>();
  if (!host_.post_to_main([reply] { reply->send(); })) return false;
  return host_.await_reply(*reply, kMainThreadProbeWait);
}

}  // namespace kestro::telemetry
