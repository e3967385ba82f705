// The AI performance log, names::kPerformanceLogFile ("ai-performance.jsonl") in the application
// data directory: one compact JSON object per line for each measured step of the AI features.
// The capture answers area owns the log; every subsystem writes it through the sink the area hands
// out (performance_sink).
//
// Each event leaves the process in one write() of its line and the line feed on a descriptor
// opened for appending, one write at a time, so events never interleave within a line. A write
// that stops short is cut back off the file, so that no torn line glues onto the next event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/runtime.h"
#include "base/async/sequence.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/json/value.h"
#include "src/names/names.h"

namespace kestro::capture_answers {

// The file is started afresh by the first event that finds it at least this large.
inline constexpr std::uint64_t kPerformanceLogLimit = names::kPerformanceLogLimit;
// The value of "buildMode": this program has no debug configuration.
inline constexpr std::string_view kBuildMode = "release";

// Where a subsystem hands its performance events (PerformanceLog::append of the application's log).
using PerformanceSink = std::function<void(json::Value event)>;

class PerformanceLog {
 public:
  // Setup: makes `data_directory` (with its parents), fixes the log's path there (the first path
  // set stays), writes the "telemetry_initialized" event and answers the path; the system's error
  // text when the directory cannot be made. From now on events are written by jobs on `runtime`'s
  // blocking pool, one at a time, until close.
  Result<std::filesystem::path> initialize(const std::filesystem::path& data_directory, async::Runtime& runtime);

  // Adds "processId", "appVersion" and "buildMode" to `event` (a JSON object; in place where it
  // has them already), records it as an "ai.performance" breadcrumb, reports it as "AI processing
  // failed" when its "status" is "error" or its "outcome" a text other than "success", and hands
  // it to a blocking job that appends it to the log. Never fails and never waits for the file: a
  // write that fails is told on standard error. Before initialize (and after close) the event
  // reaches telemetry only. Any thread. Anything but an object is no event and is dropped.
  void append(json::Value event);

  // At exit: no job starts after this; the queued ones end within `limit` (true when they did).
  bool close(std::chrono::milliseconds limit);

  // The log's path, once set.
  std::optional<std::filesystem::path> path() const;

 private:
  mutable ThreadMutex mutex_;
  std::optional<std::filesystem::path> path_ KESTRO_GUARDED_BY(mutex_);
  std::shared_ptr<async::Sequence> writes_ KESTRO_GUARDED_BY(mutex_);  // null before initialize and after close
  // Held around each write of the file: a job of an earlier run of the log that outlived its
  // close never writes beside a job of the next one.
  std::shared_ptr<ThreadMutex> file_ = std::make_shared<ThreadMutex>();
};

// `append` of `log`, for the subsystems that record events; it keeps the log alive.
PerformanceSink performance_sink(std::shared_ptr<PerformanceLog> log);

// The blocking write of one event: appended, or the file truncated first when it holds at least
// kPerformanceLogLimit bytes; created with the mode 0600. The log is written only as a regular file
// of its own: a symbolic link, a named pipe or a second name of another file found in its place is
// removed, never written or cut through, and a new log started.
Status append_performance_event_to_path(const std::filesystem::path& path, const json::Value& event);

}  // namespace kestro::capture_answers
