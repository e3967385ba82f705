/*
 * Takes one screenshot into a private temporary file and hands it to text recognition.
 * capture_content drives the job: permission, folder check, one purge of old files, file creation,
 * the screenshot, then recognition; a failed step other than the purge ends the job there. The
 * screenshot comes from the native library or from an outside selection tool run as a child
 * process, depending on mode and content protection. A cancel reaches an open capture through two
 * pieces of shared state: an atomic flag for the native picker, and a locked slot for the tool,
 * whose generation number tells its job when a newer tool has taken over.
 */
#include "src/autopilot/screen_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <thread>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/unique_fd.h"
#include "base/text/utf8.h"
#include "native/kestro_native.h"
#include "src/autopilot/errors.h"
#include "src/autopilot/linux_capture.h"
#include "src/autopilot/native_strings.h"

extern char** environ;

namespace kestro::autopilot {
namespace {

// Set while a native chooser or selection overlay is open, so that a new capture request can
// end it without waiting for it.
std::atomic<bool> native_picker_open{false};

// The selection tool that is running, if any. A replaced one is killed and reaped by its
// replacer; the job that started it reaps it otherwise.
struct RunningTool {
  std::uint64_t generation = 0;
  pid_t pid = -1;
};
struct ToolSlot {
  std::mutex mutex;  // guards tool and generations
  std::optional<RunningTool> tool;
  std::uint64_t generations = 0;
};
// Never destroyed, so a job still polling while the process exits finds a live mutex.
ToolSlot& tool_slot() {
  static auto* slot = new ToolSlot();
  return *slot;
}

// The stale-file purge runs once per process, in its first capture job.
std::atomic<bool> purged{false};

class PickerOpen {
 public:
  PickerOpen() { native_picker_open.store(true); }
  ~PickerOpen() { native_picker_open.store(false); }
  PickerOpen(const PickerOpen&) = delete;
  PickerOpen& operator=(const PickerOpen&) = delete;
};

Status native_outcome(char* error) {
  if (std::optional<std::string> text = take_native_string(error)) return Err(std::move(*text));
  return {};
}

Status capture_selection_to_path(const std::string& path) {
  // A C string ends at its first NUL, so the native call would be given a shorter path. The error
  // carries the byte position, 3 when the NUL follows "abc".
  if (path.find('\0') != std::string::npos) return Err(std::string(kPathHasNul) + std::to_string(path.find('\0')));
  PickerOpen open;
  return native_outcome(kestro_capture_selection_excluding_self(path.c_str()));
}

// The temporary PNG of one job, created new and private; deleted when the job lets go of it.
class CaptureFile {
 public:
  static Result<CaptureFile> create(const std::filesystem::path& folder, const time::Clock& clock) {
    const auto since_epoch = clock.wall().time_since_epoch().count();
    // Process 4242 at clock count 1700 gives the prefix, 4242-1700, then the suffix; a clock
    // before the epoch counts as 0. purge_stale_screenshots finds leftovers by the same prefix and
    // suffix.
    const std::string name = std::string(kScreenshotPrefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(since_epoch < 0 ? 0 : since_epoch) + std::string(kScreenshotSuffix);
    std::filesystem::path path = folder / name;
    // O_EXCL makes a name that already exists an error, so one job does not write over another's
    // file. The descriptor closes on return; the empty file stays for the capture to fill by path.
    const unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return os_err();
    return CaptureFile(std::move(path));
  }
  // Leaves the source's path empty, so its destructor does not delete the file the new owner
  // holds.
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

Status take_screenshot(const CaptureRequest& request, const std::filesystem::path& png) {
  switch (request.mode) {
    case CaptureMode::selection:
      if (request.content_protection) return capture_selection_to_path(png.native());
      return run_selection_tool(request.tool, png);
    case CaptureMode::screen:
      return capture_screen_to_path(png.native(), !request.content_protection);
    case CaptureMode::screenInstant:
      return capture_screen_to_path(png.native(), false);
  }
  return capture_screen_to_path(png.native(), false);
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts the tool (by its path, without a shell or a search) with nothing of ours but /dev/null on
// its standard streams.
Result<pid_t> spawn_tool(const SelectionTool& tool, const std::filesystem::path& png) {
  // Without this check the PNG's path would become argv[0], the program to start.
  if (tool.argv.empty()) return Err(os_error_text(ENOENT));
  std::vector<std::string> arguments = tool.argv;
  arguments.push_back(png.string());
  std::vector<char*> argv;
  // These pointers reach into arguments, which must not change or go away before posix_spawn
  // returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and need not set errno.
  if (failed != 0) return Err(os_error_text(failed));
  return pid;
}

bool holds_an_image(const std::filesystem::path& png) {
  // CaptureFile creates the file empty, so size 0 means the tool saved nothing, even if it exited
  // with 0. lstat does not follow a link, so one put in the file's place is refused.
  struct stat info {};
  return ::lstat(png.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace

Status capture_screen_to_path(const std::string& path, bool interactive) {
  if (path.find('\0') != std::string::npos) return Err(std::string(kPathHasNul) + std::to_string(path.find('\0')));
  std::optional<PickerOpen> open;
  if (interactive) open.emplace();
  return native_outcome(kestro_capture_screen_excluding_self(path.c_str(), interactive));
}

Status run_selection_tool(const SelectionTool& tool, const std::filesystem::path& png) {
  ToolSlot& slot = tool_slot();
  pid_t pid = -1;
  std::uint64_t generation = 0;
  {
    // Started under the lock, so that a cancel never misses a tool that is already running.
    std::lock_guard lock(slot.mutex);
    auto started = spawn_tool(tool, png);
    if (!started.ok()) return Err(std::string(kCouldNotStartTool) + started.error());
    pid = *started;
    // The slot holds a pid only until it is reaped, so this signal cannot hit a reused one. A
    // failed start has returned by now and leaves the older tool running.
    if (slot.tool) kill_and_reap(slot.tool->pid);
    generation = ++slot.generations;
    slot.tool = RunningTool{generation, pid};
  }
  int status = 0;
  for (;;) {
    {
      std::lock_guard lock(slot.mutex);
      // The replacer has already reaped this pid, so it must not be waited on again. An empty slot
      // counts too: the newer tool may have come and gone between two polls.
      if (!slot.tool || slot.tool->generation != generation) {
        return Err(std::string(kCouldNotStartTool) + std::string(kCaptureReplaced));
      }
      // WNOHANG returns 0 while the tool runs, so the lock is free between polls. Reaping and
      // clearing the slot under one lock keeps cancel_interactive_capture from signalling a pid
      // that is gone.
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended < 0 && errno != EINTR) {
        const std::string reason = last_os_error();
        slot.tool.reset();
        kill_and_reap(pid);
        return Err(std::string(kCouldNotStartTool) + reason);
      }
      if (ended == pid) {
        slot.tool.reset();
        break;
      }
    }
    // The tool waits for the user, for as long as it takes.
    std::this_thread::sleep_for(tool.poll);
  }
  // A tool killed by cancel_interactive_capture did not exit normally, so it reports as cancelled,
  // like a nonzero exit or an empty file.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !holds_an_image(png)) return Err(std::string(kCaptureCancelled));
  return {};
}

bool cancel_interactive_capture() {
  if (native_picker_open.load()) {
    kestro_cancel_interactive_capture();
    return true;
  }
  ToolSlot& slot = tool_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.tool) return false;
  // Leaves the slot filled: the job in run_selection_tool reaps the tool at a later poll and
  // clears it.
  return ::kill(slot.tool->pid, SIGKILL) == 0;
}

Status ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_err();
  // An existing path gets past mkdir, so owner and mode are read from the opened directory itself;
  // O_NOFOLLOW refuses a link as the last part of the path.
  const unique_fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return Err(std::string(kFolderNotPrivate) + folder.string() + ": " + last_os_error());
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return os_err();
  // Any permission bit for group or others fails the check: 0700 & 077 is 0, but 0750 & 077 is
  // 050. The mode is reported, not repaired.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return Err(std::string(kFolderNotPrivate) + folder.string());
  }
  return {};
}

// Works through one descriptor, so entries are checked and deleted in the directory first opened,
// even if its path is renamed meanwhile. Failures go unreported and the capture goes on.
void purge_stale_screenshots(const std::filesystem::path& folder, const time::Clock& clock) {
  unique_fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return;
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
    if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    const time::WallTime modified{std::chrono::seconds{info.st_mtim.tv_sec} + std::chrono::nanoseconds{info.st_mtim.tv_nsec}};
    if (now - modified >= kStaleScreenshotAge) ::unlinkat(descriptor, entry->d_name, 0);
  }
}

Result<PendingCapture> capture_content(const CaptureRequest& request, const WarmupWorker& warmup,
                                       const time::Clock& clock) {
  if (!kestro_screen_permission()) return Err(std::string(kScreenPermissionDenied));
  KESTRO_TRY(ensure_private_folder(request.folder));
  // exchange returns the old value, so just the first job to pass the folder check purges, even
  // when several run at once.
  if (!purged.exchange(true)) purge_stale_screenshots(request.folder, clock);
  const auto job_start = clock.monotonic();
  // Held until return, so the file is still there while recognize_screenshot runs and is deleted
  // on each way out.
  const CaptureFile file = KESTRO_TRY(CaptureFile::create(request.folder, clock));
  KESTRO_TRY(take_screenshot(request, file.path()));
  const auto captured_at = clock.monotonic();
  return recognize_screenshot({file.path(), request.mode, request.keep_image, job_start, captured_at}, warmup, clock);
}

}  // namespace kestro::autopilot
