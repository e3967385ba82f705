// The capture half of a capture job: the screenshot of a region or a display written to a
// temporary PNG, which the recognition half (linux_capture.h) then reads.
//
// Screenshots go to a private folder of ours (owner-only, 0700), never to the shared temporary
// folder: each is created there new (O_EXCL, no link followed) with the mode 0600 and deleted
// when its job ends, whatever the outcome. The first job of the application also deletes the
// screenshots older than kStaleScreenshotAge that an earlier run left behind.
//
// How the screenshot is taken:
//   "selection", stealth on     the native selection overlay (our windows are never in it)
//   "selection", stealth off    the selection tool (maim -s -u), supervised as a child process
//   "screen", stealth on        the native capture of the display under the pointer
//   "screen", stealth off       the native display chooser
//   "screenInstant"             the native capture of the display under the pointer
// An interactive capture (the chooser, the overlay, the tool) can be ended from another thread
// with InteractiveCaptures::cancel; it then fails with kCaptureCancelled.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/time/clock.h"
#include "src/capture_answers/capture_slot.h"
#include "src/capture_answers/capture_types.h"

namespace kestro::capture_answers {

class TextRecognition;
class WarmupWorker;

inline constexpr std::string_view kScreenshotPrefix = "kestro-ai-";
inline constexpr std::string_view kScreenshotSuffix = ".png";
inline constexpr std::chrono::seconds kStaleScreenshotAge{600};

// The interactive region selection without stealth: the program's path and its arguments, to which
// the PNG path is appended; started without a shell. Its end is awaited on a pidfd.
struct SelectionTool {
  std::vector<std::string> argv = {"/usr/bin/maim", "-s", "-u"};
};

struct CaptureRequest {
  CaptureMode mode = CaptureMode::selection;
  bool content_protection = false;
  // Whether the pending capture keeps the PNG's bytes (answers with the user's own key).
  bool keep_image = false;
  // Our private screenshot folder; made (0700) when missing, refused when not private.
  std::filesystem::path folder;
  SelectionTool tool;
};

// The interactive captures of one autopilot area: the selection tool that is running and whether
// a native chooser or overlay is open, so that a new capture or the area's stop can end them; and
// whether the stale screenshots were purged. Shared by the area's capture jobs and its stop;
// every member may be called from any thread.
class InteractiveCaptures {
 public:
  // The native capture of a display to `path`: the chooser when `interactive`, else the display
  // under the pointer. The native error text, unchanged.
  Status capture_screen_to_path(const std::string& path, bool interactive);

  // The native selection overlay to `path`. The native error text, unchanged.
  Status capture_selection_to_path(const std::string& path);

  // Runs the selection tool for `png` and waits for it to end: kCaptureCancelled when it ends
  // without success or leaves no image, kCouldNotStartTool with the reason when it cannot be
  // started or watched, or when another job's tool replaced it. A replaced tool is killed and
  // reaped by the job that replaces it. Blocking.
  Status run_selection_tool(const SelectionTool& tool, const std::filesystem::path& png);

  // Ends an open interactive capture: the native chooser or overlay, else the selection tool
  // (killed). True when one was told to end.
  bool cancel();

  // True for the first caller only: the one that purges the stale screenshots.
  bool take_purge() { return !purged_.exchange(true); }

 private:
  // The selection tool that is running. A replaced one is killed and reaped by its replacer; the
  // job that started it reaps it otherwise.
  struct RunningTool {
    std::uint64_t generation = 0;
    pid_t pid = -1;
  };
  class PickerOpen;

  std::atomic<bool> picker_open_{false};
  ThreadMutex mutex_;
  std::optional<RunningTool> tool_ KESTRO_GUARDED_BY(mutex_);
  std::uint64_t generations_ KESTRO_GUARDED_BY(mutex_) = 0;
  std::atomic<bool> purged_{false};
};

// The whole capture job: screen permission, the stale-file purge (the first job of `captures`),
// the screenshot and its recognition. Blocking: run it on a blocking worker, holding a share of
// the capture slot.
Result<PendingCapture> capture_content(const CaptureRequest& request, InteractiveCaptures& captures,
                                       const WarmupWorker& warmup, TextRecognition& recognition,
                                       const time::Clock& clock = time::system_clock());

// Makes `folder` when missing (0700) and checks that it is a folder of this user that nobody else
// can enter, without following a link.
Status ensure_private_folder(const std::filesystem::path& folder);

// Deletes the regular files "kestro-ai-*.png" in `folder` whose modification time is at least
// kStaleScreenshotAge before the wall reading of `clock`. Errors are ignored.
void purge_stale_screenshots(const std::filesystem::path& folder, const time::Clock& clock);

}  // namespace kestro::capture_answers
