// Runs of the PDF workers (pdf_probe_worker.h, pdf_text_worker.h): an executable started with a
// worker switch and the PDF's path as its only arguments, read until it ends or a bound runs out.
//
// A worker is a copy of the program, and on a loaded machine its start alone (loading the
// program's libraries) can take seconds. So a worker has two bounds: one for its start, from the
// spawn to its ready signal (the first byte it writes, kPdfWorkerReady, said before it touches the
// PDF), and one for its work, counted from that signal. A slow start never eats into the work's
// time. Before its ready signal, a worker limits its own memory (kPdfWorkerMemoryBytes more than
// it holds then), so a hostile PDF ends it instead of the machine's memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::capture_answers {

// What a worker writes first, once it has started; read and left out of its output.
inline constexpr char kPdfWorkerReady = 'R';

// How long a worker may take to start, and how long its work may take once it has.
inline constexpr std::chrono::milliseconds kPdfWorkerStartBound{5'000};
inline constexpr std::chrono::milliseconds kPdfWorkerWorkBound{5'000};

// The most memory a worker's heap and private mappings may take (RLIMIT_DATA) on top of what the
// program holds when the worker starts (some 180 MiB of the program's own data). Reading the text
// of ordinary PDFs took a few MiB more; a hostile one was seen to take over 500 MiB.
inline constexpr std::size_t kPdfWorkerMemoryBytes = std::size_t{256} << 20;

struct PdfWorkerBounds {
  std::chrono::milliseconds start = kPdfWorkerStartBound;
  std::chrono::milliseconds work = kPdfWorkerWorkBound;
};

struct PdfWorkerRun {
  // Whether the worker said it was ready (or wrote anything) within its start bound.
  bool ready = false;
  // Whether the worker ended by itself within its bounds; killed otherwise.
  bool ended = false;
  // Whether it was killed because a bound ran out (its start's or its work's).
  bool timed_out = false;
  // Its wait status.
  int status = 0;
  // The first bytes it wrote to its standard output after its ready signal; what it wrote beyond
  // them is read and dropped.
  std::string output;
};

// Starts one worker of `executable` with `worker_switch` for each of `pdfs`, all at once, each with
// its standard input and error on the null device, its standard output on a pipe and nothing else of
// this process's descriptors. Reads every output (keeping `keep` bytes of each) until that worker
// closes it by ending, or until one of its bounds runs out, when it is killed. Returns, in the order
// of `pdfs`, once every worker has been reaped: so it blocks for at most the start bound and the
// work bound together, however many PDFs there are. A run is none when its worker could not be
// started (a path with a NUL byte cannot be passed either).
std::vector<std::optional<PdfWorkerRun>> run_pdf_workers(const std::filesystem::path& executable,
                                                         std::string_view worker_switch,
                                                         std::span<const std::filesystem::path> pdfs,
                                                         PdfWorkerBounds bounds, std::size_t keep);

// The same for one PDF.
std::optional<PdfWorkerRun> run_pdf_worker(const std::filesystem::path& executable, std::string_view worker_switch,
                                           const std::filesystem::path& pdf, PdfWorkerBounds bounds, std::size_t keep);

// In the worker, before it reads the PDF: limits its memory and its core files, then says it is ready.
void enter_pdf_worker();

}  // namespace kestro::capture_answers
