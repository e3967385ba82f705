/*
 * Appends performance events as JSON lines to one file, off the caller's thread. Initialization
 * fixes the path and creates the queue; append_performance_event stamps an event, passes it to
 * telemetry and posts the write; closing takes the queue away, after which events still reach
 * telemetry but not the file. One mutex guards the path and queue, another the file, and neither
 * is held while the other is taken.
 */
#include "src/autopilot/performance_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/async/sequence.h"
#include "base/core/os_error.h"
#include "base/core/unique_fd.h"
#include "base/files/local_files.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"
#include "src/autopilot/errors.h"
#include "src/names/names.h"
#include "src/names/version.h"
#include "src/telemetry/reporting.h"

namespace kestro::autopilot {
namespace {

// The log of this process: where it is and the queue its writes run on.
struct Log {
  std::mutex mutex;  // guards path and writes
  std::optional<std::filesystem::path> path;
  std::shared_ptr<async::Sequence> writes;  // null before setup and after close
};

// Allocated once and never destroyed, so a write that runs late in process exit still finds its
// mutex.
Log& log_state() {
  static auto* cell = new Log();
  return *cell;
}

// Held around each write of the file, whoever calls.
std::mutex& file_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// The log opened for appending, as a regular file with no other name.
Result<files::OwnedFile> open_log(const std::filesystem::path& path) {
  std::optional<files::OwnedFile> log = KESTRO_TRY(files::open_private_file(path, O_APPEND));
  if (log) {
    struct stat info {};
    if (::fstat(log->fd(), &info) != 0) return os_err();
    // A file with a second hard link is not written to: it is closed and its name here is
    // unlinked, which leaves the other name's content alone.
    if (info.st_nlink <= 1) return std::move(*log);
    log->close();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_err();
  // O_EXCL accepts only a newly created file, so one that appears at the path after the unlink
  // gives an error.
  log = KESTRO_TRY(files::open_private_file(path, O_APPEND | O_EXCL));
  if (!log) return os_err(EEXIST);
  return std::move(*log);
}

// Either field is enough: status "ok" with outcome "timeout" is a failure, while status "failed"
// without an outcome is not. Values that are not strings are ignored.
bool reported_as_failure(const json::Value& event) {
  const auto status = event.find("status");
  if (status != event.end() && status->is_string() && status->get_ref<const std::string&>() == "error") return true;
  const auto outcome = event.find("outcome");
  return outcome != event.end() && outcome->is_string() && outcome->get_ref<const std::string&>() != "success";
}

}  // namespace

Result<std::filesystem::path> initialize_performance_telemetry(const std::filesystem::path& data_directory,
                                                               async::Runtime& runtime) {
  std::error_code error;
  std::filesystem::create_directories(data_directory, error);
  if (error) return Err(os_error_text(error.value()));
  std::filesystem::path path;
  {
    Log& cell = log_state();
    std::lock_guard lock(cell.mutex);
    // The first path stays for the life of the process: a later call with another directory
    // returns the old path. The queue, however, is made anew after a close.
    if (!cell.path) cell.path = data_directory / names::kPerformanceLogFile;
    path = *cell.path;
    if (!cell.writes) cell.writes = std::make_shared<async::Sequence>(runtime, "ai-performance");
  }
  json::Value event = json::Value::object();
  event["schemaVersion"] = 1;
  event["eventType"] = "telemetry_initialized";
  event["timestampUnixMs"] = time::unix_ms_or_zero(time::system_clock().wall());
  // Called after the lock's scope ends, because it takes the same mutex, which is not recursive.
  append_performance_event(std::move(event));
  return path;
}

void append_performance_event(json::Value event) {
  if (!event.is_object()) return;
  event["processId"] = static_cast<std::int64_t>(::getpid());
  event["appVersion"] = names::kVersion;
  event["buildMode"] = kBuildMode;
  // Telemetry comes before the check for an open log, so it gets events even when no file is
  // written.
  telemetry::record(kPerformanceCategory, event);
  if (reported_as_failure(event)) telemetry::report(kAiRequestOperation, kAiProcessingFailed, event);

  std::shared_ptr<async::Sequence> writes;
  std::filesystem::path path;
  {
    Log& cell = log_state();
    std::lock_guard lock(cell.mutex);
    if (!cell.path || !cell.writes) return;
    // The shared pointer copied here keeps the queue alive if the log is closed before the post
    // below.
    writes = cell.writes;
    path = *cell.path;
  }
  (void)writes->post([path = std::move(path), event = std::move(event)] {
    if (Status written = append_performance_event_to_path(path, event); !written.ok()) {
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kCouldNotWriteEvent.size()), kCouldNotWriteEvent.data(),
                   written.error().c_str());
      std::fflush(stderr);
    }
  });
}

Status append_performance_event_to_path(const std::filesystem::path& path, const json::Value& event) {
  std::string line;
  try {
    line = json::write_compact(event);
  } catch (const std::exception& error) {
    return Err(std::string(error.what()));
  }
  line.push_back('\n');

  std::lock_guard lock(file_lock());
  files::OwnedFile log = KESTRO_TRY(open_log(path));
  const int fd = log.fd();
  // A file whose size cannot be read is appended to.
  off_t size = 0;
  struct stat info {};
  if (::fstat(fd, &info) == 0) size = info.st_size;
  // The size is tested before the write, so the file can pass the limit by part of one line; the
  // next event then empties it and starts at 0.
  if (size >= static_cast<off_t>(kPerformanceLogLimit)) {
    if (::ftruncate(fd, 0) != 0) return os_err();
    size = 0;
  }
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return os_err();
  // A short write sets no errno, so ENOSPC is reported. With size 1000 and 50 of 120 bytes
  // written, the file is cut from 1050 back to 1000.
  if (static_cast<std::size_t>(written) != line.size()) {
    // Cut the torn line back off, so that the next event starts a line of its own.
    (void)::ftruncate(fd, size);
    return os_err(ENOSPC);
  }
  return {};
}

bool close_performance_log(std::chrono::milliseconds limit) {
  std::shared_ptr<async::Sequence> writes;
  {
    Log& cell = log_state();
    std::lock_guard lock(cell.mutex);
    // The queue is taken out under the lock but closed outside it, so appending threads do not
    // wait out the limit. The path stays known.
    writes = std::move(cell.writes);
  }
  return writes ? writes->close(limit) : true;
}

std::optional<std::filesystem::path> performance_log_path() {
  Log& cell = log_state();
  std::lock_guard lock(cell.mutex);
  return cell.path;
}

}  // namespace kestro::autopilot
