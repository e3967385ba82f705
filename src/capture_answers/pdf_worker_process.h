// A run of one of the PDF workers (pdf_probe_worker.h, pdf_text_worker.h): an executable started
// with a worker switch and the PDF's path as its only arguments, read until it ends or its deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::capture_answers {

struct PdfWorkerRun {
  // Whether the worker ended by itself before the deadline; killed otherwise.
  bool ended = false;
  // Its wait status.
  int status = 0;
  // The first bytes it wrote to its standard output; what it wrote beyond them is read and dropped.
  std::string output;
};

// Starts `executable` with `worker_switch` and `pdf`, with its standard input and error on the
// null device and its standard output on a pipe, and nothing else of this process's descriptors;
// reads the output (keeping `keep` bytes) until the worker closes it by ending, or until
// `deadline`, when the worker is killed. Returns once the worker has been reaped; none when it could
// not be started (a path with a NUL byte cannot be passed either).
std::optional<PdfWorkerRun> run_pdf_worker(const std::filesystem::path& executable, std::string_view worker_switch,
                                           const std::filesystem::path& pdf, std::chrono::milliseconds deadline,
                                           std::size_t keep);

}  // namespace kestro::capture_answers
