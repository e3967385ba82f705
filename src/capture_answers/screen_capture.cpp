/*
 * Takes a screenshot into a private temporary PNG and passes it on to text recognition.
 * `capture_content` runs the steps in order: permission, folder check, purge of old files, new
 * file, capture, recognition. The picture comes either from the native layer or from an external
 * selection tool run as a child process. At most one such tool is current: `mutex_` guards its pid
 * and generation, a newer job replaces it, and `cancel` may end it from another thread. The
 * temporary file is removed when the job returns, whatever the outcome.
 */
#include "src/capture_answers/screen_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/launch_environment.h"
#include "base/core/os_error.h"
#include "base/core/unique_fd.h"
#include "base/text/utf8.h"
#include "native/kestro_native.h"
#include "src/capture_answers/errors.h"
#include "src/capture_answers/linux_capture.h"
#include "src/capture_answers/native_strings.h"


namespace kestro::capture_answers {

// Set while a native chooser or selection overlay is open, so that a new capture request can end
// it without waiting for it.
class InteractiveCaptures::PickerOpen {
 public:
  // Tied to scope, so each way out of a capture call clears the flag again.
  explicit PickerOpen(std::atomic<bool>& open) : open_(open) { open_.store(true); }
  ~PickerOpen() { open_.store(false); }
  PickerOpen(const PickerOpen&) = delete;
  PickerOpen& operator=(const PickerOpen&) = delete;

 private:
  std::atomic<bool>& open_;
};

namespace {

// The native calls report failure by the text they return; no text means success.
Status native_outcome(char* error) {
  if (std::optional<std::string> text = take_native_string(error)) return Err(std::move(*text));
  return {};
}

// The temporary PNG of one job, created new and private; deleted when the job lets go of it.
class CaptureFile {
 public:
  static Result<CaptureFile> create(const std::filesystem::path& folder, const time::Clock& clock) {
    const auto since_epoch = clock.wall().time_since_epoch().count();
    const std::string name = std::string(kScreenshotPrefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(since_epoch < 0 ? 0 : since_epoch) + std::string(kScreenshotSuffix);
    std::filesystem::path path = folder / name;
    // O_EXCL refuses a name that already exists instead of overwriting it. The descriptor closes
    // on return: the file stays behind empty, to be filled by path.
    const unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return os_err();
    return CaptureFile(std::move(path));
  }
  // The source is left with an explicitly empty path, or its destructor would delete the file the
  // new owner still needs.
  CaptureFile(CaptureFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CaptureFile& operator=(CaptureFile&&) = delete;
  ~CaptureFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CaptureFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Content protection selects the native overlay over the external tool for a selection, and turns
// off the interactive chooser for a whole screen.
Status take_screenshot(const CaptureRequest& request, InteractiveCaptures& captures, const std::filesystem::path& png) {
  switch (request.mode) {
    case CaptureMode::selection:
      if (request.content_protection) return captures.capture_selection_to_path(png.native());
      return captures.run_selection_tool(request.tool, png);
    case CaptureMode::screen:
      return captures.capture_screen_to_path(png.native(), !request.content_protection);
    case CaptureMode::screenInstant:
      return captures.capture_screen_to_path(png.native(), false);
  }
  return captures.capture_screen_to_path(png.native(), false);
}

// Once this returns, the system may give the pid to another process, so a caller must not signal
// it again.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts the tool (by its path, without a shell or a search) with nothing of ours but /dev/null on
// its standard streams.
Result<pid_t> spawn_tool(const SelectionTool& tool, const std::filesystem::path& png) {
  if (tool.argv.empty()) return Err(os_error_text(ENOENT));
  std::vector<std::string> arguments = tool.argv;
  arguments.push_back(png.string());
  std::vector<char*> argv;
  // These pointers lead into `arguments`, which must not grow or change after this loop. A tool of
  // {"/usr/bin/shot", "-r"} becomes those two, the PNG's path and the closing null.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The tool is started for the user: the environment this program was started with.
  std::vector<std::string> environment = launch_environment();
  const std::vector<char*> envp = environment_pointers(environment);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and need not set errno, so the text is made from the
  // return value.
  if (failed != 0) return Err(os_error_text(failed));
  return pid;
}

// The file was created empty before the tool ran, so its mere existence proves nothing; a size
// above zero shows that something was written. A symbolic link put in its place does not count.
bool holds_an_image(const std::filesystem::path& png) {
  struct stat info {};
  return ::lstat(png.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace

Status InteractiveCaptures::capture_screen_to_path(const std::string& path, bool interactive) {
  // The native call takes a C string, which would end at the NUL and name a different file; the
  // error carries the NUL's offset.
  if (path.find('\0') != std::string::npos) return Err(std::string(kPathHasNul) + std::to_string(path.find('\0')));
  std::optional<PickerOpen> open;
  // Only an interactive capture raises the flag, so `cancel` does not ask the native layer to end
  // an instant one.
  if (interactive) open.emplace(picker_open_);
  return native_outcome(kestro_capture_screen_excluding_self(path.c_str(), interactive));
}

Status InteractiveCaptures::capture_selection_to_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err(std::string(kPathHasNul) + std::to_string(path.find('\0')));
  PickerOpen open(picker_open_);
  return native_outcome(kestro_capture_selection_excluding_self(path.c_str()));
}

// Works in three stages: start and register the tool under the lock, wait for its end without the
// lock so that others can cancel or replace it, then take the lock again to find out whether this
// job still owns the tool and may reap it.
Status InteractiveCaptures::run_selection_tool(const SelectionTool& tool, const std::filesystem::path& png) {
  pid_t pid = -1;
  std::uint64_t generation = 0;
  unique_fd ended_fd;
  {
    // Started under the lock, so that a cancel never misses a tool that is already running.
    ThreadLock lock(mutex_);
    // A tool that fails to start returns before the replacement below, so the one already running
    // is left alone.
    auto started = spawn_tool(tool, png);
    if (!started.ok()) return Err(std::string(kCouldNotStartTool) + started.error());
    pid = *started;
    // Readable once the tool has ended, whoever reaps it (this job, or a replacing one).
    ended_fd = unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!ended_fd) {
      const std::string reason = last_os_error();
      // Without a descriptor there is no way to wait for the tool outside the lock, so it is ended
      // here and never registered.
      kill_and_reap(pid);
      return Err(std::string(kCouldNotStartTool) + reason);
    }
    // The replaced job wakes as its tool dies, but cannot pass the lock until the new generation
    // is stored. If it held 1 and finds 2, it knows its tool has been reaped already.
    if (tool_) kill_and_reap(tool_->pid);
    generation = ++generations_;
    tool_ = RunningTool{generation, pid};
  }
  // The tool waits for the user, for as long as it takes: this wakes when it ends by itself, is
  // killed by a cancel, or is killed and reaped by a replacing job.
  pollfd ending{.fd = ended_fd.get(), .events = POLLIN, .revents = 0};
  while (::poll(&ending, 1, -1) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    ThreadLock lock(mutex_);
    // `tool_` can also be empty here, when the replacing job finished first. In both cases the pid
    // is no longer this job's to wait for.
    if (!tool_ || tool_->generation != generation) {
      return Err(std::string(kCouldNotStartTool) + std::string(kCaptureReplaced));
    }
    // Cleared under the same lock that covers the waitpid, so `cancel` cannot signal a pid that
    // has been reaped.
    tool_.reset();
    pid_t ended = -1;
    do {
      ended = ::waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (ended != pid) return Err(std::string(kCouldNotStartTool) + last_os_error());
  }
  // A tool killed by `cancel` did not exit normally and ends up here, as does one that exits with
  // 0 but leaves the file empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !holds_an_image(png)) return Err(std::string(kCaptureCancelled));
  return {};
}

bool InteractiveCaptures::cancel() {
  // The native picker is looked at first and without the lock. False from this method means that
  // nothing was cancelled.
  if (picker_open_.load()) {
    kestro_cancel_interactive_capture();
    return true;
  }
  ThreadLock lock(mutex_);
  if (!tool_) return false;
  // Only signals: the tool stays registered, and the job waiting for it wakes, reaps it and
  // reports the cancellation.
  return ::kill(tool_->pid, SIGKILL) == 0;
}

Status ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_err();
  // An existing folder was accepted above, so it is examined here. O_NOFOLLOW rejects a symbolic
  // link as the last component, and the checks below read the opened directory itself, not
  // whatever its path names later.
  const unique_fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return Err(std::string(kFolderNotPrivate) + folder.string() + ": " + last_os_error());
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return os_err();
  // No group or other permission bit may be set: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return Err(std::string(kFolderNotPrivate) + folder.string());
  }
  return {};
}

void purge_stale_screenshots(const std::filesystem::path& folder, const time::Clock& clock) {
  unique_fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return;
  // If fdopendir fails, `opened` still owns the descriptor and closes it; that is why the release
  // comes only after the check.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(opened.get()), &::closedir);
  if (!listing) return;
  // The listing owns the descriptor from here on.
  const int descriptor = opened.release();
  const auto now = clock.wall();
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() < 10 || !name.starts_with(kScreenshotPrefix) || !name.ends_with(kScreenshotSuffix) ||
        !text::is_valid_utf8(name)) {
      continue;
    }
    struct stat info {};
    // Looked up relative to the open folder and without following links, so links and directories
    // are skipped.
    if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    const time::WallTime modified{std::chrono::seconds{info.st_mtim.tv_sec} + std::chrono::nanoseconds{info.st_mtim.tv_nsec}};
    // A file exactly at the age limit is removed; one dated in the future has a negative age and
    // stays.
    if (now - modified >= kStaleScreenshotAge) ::unlinkat(descriptor, entry->d_name, 0);
  }
}

Result<PendingCapture> capture_content(const CaptureRequest& request, InteractiveCaptures& captures,
                                       const WarmupWorker& warmup, TextRecognition& recognition,
                                       const time::Clock& clock) {
  if (!kestro_screen_permission()) return Err(std::string(kScreenPermissionDenied));
  KESTRO_TRY(ensure_private_folder(request.folder));
  if (captures.take_purge()) purge_stale_screenshots(request.folder, clock);
  const auto job_start = clock.monotonic();
  // Declared before the capture and the recognition, so the PNG exists until both are over and is
  // deleted on an early error return too.
  const CaptureFile file = KESTRO_TRY(CaptureFile::create(request.folder, clock));
  KESTRO_TRY(take_screenshot(request, captures, file.path()));
  // For an interactive capture, the span since `job_start` includes the time the user took to
  // choose.
  const auto captured_at = clock.monotonic();
  return recognize_screenshot({file.path(), request.mode, request.keep_image, job_start, captured_at}, warmup,
                              recognition, clock);
}

}  // namespace kestro::capture_answers
