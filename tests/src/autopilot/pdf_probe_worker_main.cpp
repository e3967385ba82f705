// The PDF probe worker for the tests, started as the application starts its own executable in
// that role; any other arguments end it with status 2.
#include <string>
#include <vector>

#include "src/autopilot/pdf_probe_worker.h"

int main(int argc, char** argv) {
  kestro::autopilot::run_pdf_probe_worker_if_requested(std::vector<std::string>(argv, argv + argc));
  return 2;
}
