// The crash reporter's own executable as the crash test builds it (crash_test.cpp): the test build
// of the application (crash_main.cpp) starts it from beside itself, and it serves as the reporter
// users run does (src/shell/crash_reporter_main.cpp), but reports to the loopback ingestion service
// in KESTRO_TEST_DSN, trusting the authority in the PEM file KESTRO_TEST_CA.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/http/client.h"
#include "src/shell/process_modes.h"

int main() {
  namespace production = kestro::app::production;
  // As the reporter users run: libcurl is set up by the first report, not at start.
  const char* dsn = std::getenv("KESTRO_TEST_DSN");
  const char* authority = std::getenv("KESTRO_TEST_CA");
  if (dsn == nullptr || authority == nullptr) {
    std::fputs("KESTRO_TEST_DSN and KESTRO_TEST_CA name the ingestion service\n", stderr);
    return 2;
  }
  kestro::telemetry::SentryOptions options = production::client_options(true);
  options.dsn = dsn;
  std::ifstream pem(authority);
  std::ostringstream text;
  text << pem.rdbuf();
  options.http.trusted_ca_pem = text.str();
  options.proxy = kestro::http::Proxy::kOff;
  auto reporting = production::start(std::move(options));
  production::run_crash_reporter_if_requested(reporting->client());
  std::fputs("the crash reporter's test build was started without _CRASH_REPORTER_SERVER\n", stderr);
  return 3;
}
