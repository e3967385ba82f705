#include "src/capture_answers/pdf_probe_worker.h"

#include <sys/wait.h>

#include <cstdlib>

#include "src/capture_answers/pdf_text.h"
#include "src/capture_answers/pdf_worker_process.h"

namespace kestro::capture_answers {
namespace {

constexpr int kHasText = 0;
constexpr int kHasNoText = 1;

}  // namespace

bool pdf_has_text_in_worker(const std::filesystem::path& pdf, const PdfProbeWorker& worker) {
  // What the worker writes on its standard output is read and dropped: its status answers.
  const auto run = run_pdf_worker(worker.executable, kPdfProbeWorkerSwitch, pdf, worker.deadline, 0);
  return run && run->ended && WIFEXITED(run->status) && WEXITSTATUS(run->status) == kHasText;
}

bool pdf_has_text_in_worker(const std::filesystem::path& pdf) { return pdf_has_text_in_worker(pdf, PdfProbeWorker{}); }

bool pdf_probe_worker_requested(const std::vector<std::string>& args) {
  return args.size() == 3 && args[1] == kPdfProbeWorkerSwitch;
}

void run_pdf_probe_worker_if_requested(const std::vector<std::string>& args) {
  if (!pdf_probe_worker_requested(args)) return;
  // Nothing of the application was started, so there is nothing to tear down.
  std::_Exit(pdf::has_text(args[2]) ? kHasText : kHasNoText);
}

}  // namespace kestro::capture_answers
