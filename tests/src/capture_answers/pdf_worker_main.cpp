// The PDF workers for the tests, started as the application starts its own executable in those
// roles; any other arguments end it with status 2.
#include <string>
#include <vector>

#include "src/capture_answers/pdf_probe_worker.h"
#include "src/capture_answers/pdf_text_worker.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  kestro::capture_answers::run_pdf_probe_worker_if_requested(args);
  kestro::capture_answers::run_pdf_text_worker_if_requested(args);
  return 2;
}
