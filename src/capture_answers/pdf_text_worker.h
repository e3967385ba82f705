// The text of a PDF, read by a worker process within a deadline.
//
// Poppler's work on a page has no bound of its own (see pdf_probe_worker.h), so the application
// reads the text of the PDFs its answers use in a worker: the same executable, started with
// --kestro-pdf-text-worker and the PDF's path as its only arguments, before error reporting,
// windows or the single-instance check. The worker hands over the text as it reads it, page by
// page, on its standard output, each piece as a netstring ("<length>:<bytes>,") and an empty one
// ("0:,") once the text is whole. A worker that has not ended by its bounds (pdf_worker_process.h)
// is killed; the text it handed over until then is kept, with the truncation note of a text cut at
// its limits. The documents of one answer are read by workers that run at once, so all of them
// together wait for one start and one deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/capture_answers/pdf_worker_process.h"

namespace kestro::capture_answers {

inline constexpr std::string_view kPdfTextWorkerSwitch = "--kestro-pdf-text-worker";

// How long reading the text of a PDF may take once its worker has started: as long as the probe.
inline constexpr std::chrono::milliseconds kPdfTextDeadline = kPdfWorkerWorkBound;

struct PdfTextWorker {
  // Started with the switch and the PDF's path; by default this very executable.
  std::filesystem::path executable = "/proc/self/exe";
  // Counted from the worker's ready signal.
  std::chrono::milliseconds deadline = kPdfTextDeadline;
  // How long the worker may take to start.
  std::chrono::milliseconds start = kPdfWorkerStartBound;
};

// pdf::extract_text of `pdf`, read by a worker: the same text when the worker ends in time. A
// worker that ends before its text is whole (killed at a bound or by its memory limit, crashed)
// gives the text it handed over, ended with the truncation note, or none when that is blank.
// Blocks for at most the start bound and the deadline, and returns only once the worker has been
// reaped.
std::optional<std::string> pdf_text_in_worker(const std::filesystem::path& pdf, const PdfTextWorker& worker);

// The same for each of `pdfs`, in their order, read by workers that all run at once: blocks for at
// most one start bound and one deadline, however many PDFs there are.
std::vector<std::optional<std::string>> pdf_texts_in_workers(std::span<const std::filesystem::path> pdfs,
                                                             const PdfTextWorker& worker);

// What a worker handed over in `output`: its pieces up to the first one that is incomplete or not
// a netstring, and whether it said its text is whole.
struct PdfTextPieces {
  std::string text;
  bool whole = false;
};
PdfTextPieces read_pdf_text_pieces(std::string_view output);

// True when the arguments after the program path are exactly the switch and one path.
bool pdf_text_worker_requested(const std::vector<std::string>& args);

// Returns at once unless the worker was requested; otherwise the process writes the PDF's text to
// its standard output and ends here.
void run_pdf_text_worker_if_requested(const std::vector<std::string>& args);

}  // namespace kestro::capture_answers
