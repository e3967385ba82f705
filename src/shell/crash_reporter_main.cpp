// The crash reporter's own executable, kestro-crash-reporter: the application starts it from
// beside itself with _CRASH_REPORTER_SERVER set, and it serves as the reporter process does
// (process_modes.h). It links error reporting and the crash kit only, so that a process that waits
// on a socket and writes dumps does not map the application's window stack.
#include <cstdio>

#include "src/shell/process_modes.h"

int main() {
  namespace production = kestro::app::production;
  // libcurl and its TLS stack are set up by the first report the reporter sends (the client does
  // that once, from any thread), not at start: a reporter that never sends keeps neither mapped in
  // memory, and only its one delivery thread ever calls libcurl.
  auto reporting = production::init();
  production::run_crash_reporter_if_requested(reporting->client());
  std::fputs("kestro-crash-reporter: the application starts this program as its crash reporter\n", stderr);
  return 2;
}
