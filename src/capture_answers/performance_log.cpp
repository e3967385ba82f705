/*
 * Stamps each performance event with process and build details, hands it to telemetry, and queues
 * a job that appends it as one JSON line. `mutex_` guards the path and the queue and is held only
 * long enough to copy or swap them; the separate `file_` mutex is held for the file work inside a
 * job. Setup supplies both path and queue, close takes the queue away again, and an event without
 * either goes no further than telemetry.
 */
#include "src/capture_answers/performance_log.h"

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
#include "src/capture_answers/errors.h"
#include "src/names/names.h"
#include "src/names/version.h"
#include "src/telemetry/reporting.h"

namespace kestro::capture_answers {
namespace {

// The log opened for appending, as a regular file with no other name.
Result<files::OwnedFile> open_log(const std::filesystem::path& path) {
  std::optional<files::OwnedFile> log = KESTRO_TRY(files::open_private_file(path, O_APPEND));
  if (log) {
    struct stat info {};
    if (::fstat(log->fd(), &info) != 0) return os_err();
    // A file with a second name falls through, as an empty result does, to the removal below,
    // which takes away this name only and leaves the other file's content alone.
    if (info.st_nlink <= 1) return std::move(*log);
    log->close();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_err();
  // O_EXCL makes the open refuse anything that appeared under the name since the unlink; the event
  // is then lost with an error instead of being written there.
  log = KESTRO_TRY(files::open_private_file(path, O_APPEND | O_EXCL));
  if (!log) return os_err(EEXIST);
  return std::move(*log);
}

// Either field is enough: {"status":"ok","outcome":"cancelled"} counts as a failure, while a
// missing or non-text field counts for nothing.
bool reported_as_failure(const json::Value& event) {
  const auto status = event.find("status");
  if (status != event.end() && status->is_string() && status->get_ref<const std::string&>() == "error") return true;
  const auto outcome = event.find("outcome");
  return outcome != event.end() && outcome->is_string() && outcome->get_ref<const std::string&>() != "success";
}

}  // namespace

Result<std::filesystem::path> PerformanceLog::initialize(const std::filesystem::path& data_directory,
                                                        async::Runtime& runtime) {
  std::error_code error;
  std::filesystem::create_directories(data_directory, error);
  if (error) return Err(os_error_text(error.value()));
  std::filesystem::path path;
  {
    ThreadLock lock(mutex_);
    // A later call with another directory still creates that directory, but keeps and returns the
    // first path. After a close it makes a new queue, so logging resumes.
    if (!path_) path_ = data_directory / names::kPerformanceLogFile;
    path = *path_;
    if (!writes_) writes_ = std::make_shared<async::Sequence>(runtime, "ai-performance");
  }
  json::Value event = json::Value::object();
  event["schemaVersion"] = 1;
  event["eventType"] = "telemetry_initialized";
  event["timestampUnixMs"] = time::unix_ms_or_zero(time::system_clock().wall());
  // `append` locks `mutex_` itself, so it is called only after the block above has released it.
  append(std::move(event));
  return path;
}

void PerformanceLog::append(json::Value event) {
  if (!event.is_object()) return;
  event["processId"] = static_cast<std::int64_t>(::getpid());
  event["appVersion"] = names::kVersion;
  event["buildMode"] = kBuildMode;
  telemetry::record(kPerformanceCategory, event);
  if (reported_as_failure(event)) telemetry::report(kAiRequestOperation, kAiProcessingFailed, event);

  std::shared_ptr<async::Sequence> writes;
  std::filesystem::path path;
  {
    ThreadLock lock(mutex_);
    if (!path_ || !writes_) return;
    // The copy keeps the queue alive through the post below even when `close` empties the member
    // meanwhile, and lets the post run without the lock.
    writes = writes_;
    path = *path_;
  }
  // A log closed meanwhile refuses the job: the event reached telemetry only, as after close.
  (void)writes->post([file = file_, path = std::move(path), event = std::move(event)] {
    // The job holds its own share of this mutex and no pointer to the log object, so it may
    // outlive that object.
    ThreadLock lock(*file);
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
    // Serialized before the file is opened, so an event that cannot be turned into JSON leaves the
    // file untouched.
    line = json::write_compact(event);
  } catch (const std::exception& error) {
    return Err(std::string(error.what()));
  }
  line.push_back('\n');

  files::OwnedFile log = KESTRO_TRY(open_log(path));
  const int fd = log.fd();
  // A file whose size cannot be read is appended to.
  off_t size = 0;
  struct stat info {};
  if (::fstat(fd, &info) == 0) size = info.st_size;
  if (size >= static_cast<off_t>(kPerformanceLogLimit)) {
    if (::ftruncate(fd, 0) != 0) return os_err();
    size = 0;
  }
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return os_err();
  // With 1000 bytes in the file and only 120 of a 200-byte line written, the file is cut back to
  // 1000.
  if (static_cast<std::size_t>(written) != line.size()) {
    // Cut the torn line back off, so that the next event starts a line of its own.
    (void)::ftruncate(fd, size);
    return os_err(ENOSPC);
  }
  return {};
}

bool PerformanceLog::close(std::chrono::milliseconds limit) {
  std::shared_ptr<async::Sequence> writes;
  {
    ThreadLock lock(mutex_);
    // Taking the queue out under the lock stops new jobs; the wait below happens without it, so
    // `append` is not held up. A second close finds none and answers true.
    writes = std::move(writes_);
  }
  return writes ? writes->close(limit) : true;
}

std::optional<std::filesystem::path> PerformanceLog::path() const {
  ThreadLock lock(mutex_);
  return path_;
}

PerformanceSink performance_sink(std::shared_ptr<PerformanceLog> log) {
  return [log = std::move(log)](json::Value event) { log->append(std::move(event)); };
}

}  // namespace kestro::capture_answers
