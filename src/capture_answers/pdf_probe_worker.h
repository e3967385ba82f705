// The PDF text probe in a worker process.
//
// Poppler's work on a page has no bound of its own: a few megabytes of compressed blank content
// keep it busy for tens of seconds. So the application does not ask it in its own process: the
// same executable, started with --kestro-pdf-probe-worker and the PDF's path as its only
// arguments, answers by its exit status (0: the PDF has text, 1: it has none) before error
// reporting, windows or the single-instance check. A worker that has not ended by its bounds
// (pdf_worker_process.h) is killed, and the PDF could not be checked: that is not a PDF without text.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "src/capture_answers/pdf_worker_process.h"

namespace kestro::capture_answers {

inline constexpr std::string_view kPdfProbeWorkerSwitch = "--kestro-pdf-probe-worker";

// How long a probe may take once its worker has started.
inline constexpr std::chrono::milliseconds kPdfProbeDeadline = kPdfWorkerWorkBound;

struct PdfProbeWorker {
  // Started with the switch and the PDF's path; by default this very executable.
  std::filesystem::path executable = "/proc/self/exe";
  // Counted from the worker's ready signal.
  std::chrono::milliseconds deadline = kPdfProbeDeadline;
  // How long the worker may take to start.
  std::chrono::milliseconds start = kPdfWorkerStartBound;
};

// pdf::has_text of `pdf`, asked of a worker: false as well when the worker could not be started or
// crashed (or ran into its memory limit); the error context::project_context::kPdfCheckTimedOut
// when it was killed at a bound. Blocks for at most the start bound and the deadline, and returns
// only once the worker has been reaped.
Result<bool> pdf_has_text_in_worker(const std::filesystem::path& pdf, const PdfProbeWorker& worker);

// With the default worker: the probe the application hands to document intake.
Result<bool> pdf_has_text_in_worker(const std::filesystem::path& pdf);

// True when the arguments after the program path are exactly the switch and one path.
bool pdf_probe_worker_requested(const std::vector<std::string>& args);

// Returns at once unless the worker was requested; otherwise the process ends here with the
// answer as its exit status.
void run_pdf_probe_worker_if_requested(const std::vector<std::string>& args);

}  // namespace kestro::capture_answers
