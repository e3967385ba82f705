#include "src/capture_answers/pdf_probe_worker.h"

#include <sys/wait.h>

#include <cstdlib>

#include "src/capture_answers/pdf_text.h"
#include "src/context/errors.h"
#include "src/capture_answers/pdf_worker_process.h"

namespace kestro::capture_answers {
namespace {

constexpr int kHasText = 0;
constexpr int kHasNoText = 1;

}  // namespace

Result<bool> pdf_has_text_in_worker(const std::filesystem::path& pdf, const PdfProbeWorker& worker) {
  // What the worker writes on its standard output is read and dropped: its status answers.
  const auto run = run_pdf_worker(worker.executable, kPdfProbeWorkerSwitch, pdf, {worker.start, worker.deadline}, 0);
  if (!run) return false;
  // Killed at a bound: it did not get to an answer.
  if (run->timed_out) {
    return Err(std::string(context::project_context::kPdfCheckTimedOut));
  }
  return run->ended && WIFEXITED(run->status) && WEXITSTATUS(run->status) == kHasText;
}

Result<bool> pdf_has_text_in_worker(const std::filesystem::path& pdf) {
  return pdf_has_text_in_worker(pdf, PdfProbeWorker{});
}

bool pdf_probe_worker_requested(const std::vector<std::string>& args) {
  return args.size() == 3 && args[1] == kPdfProbeWorkerSwitch;
}

void run_pdf_probe_worker_if_requested(const std::vector<std::string>& args) {
  if (!pdf_probe_worker_requested(args)) return;
  enter_pdf_worker();
  // Nothing of the application was started, so there is nothing to tear down.
  std::_Exit(pdf::has_text(args[2]) ? kHasText : kHasNoText);
}

}  // namespace kestro::capture_answers
