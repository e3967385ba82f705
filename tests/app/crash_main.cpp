// A test build of the application with a hidden crash trigger, for the crash test (crash_test.cpp)
// and nothing else: the program users run has no such trigger.
//
// Started without arguments, it starts error reporting as the application does, but towards the
// loopback ingestion service in KESTRO_TEST_DSN (trusting the authority in the PEM file
// KESTRO_TEST_CA), starts its crash reporter (a second copy of this executable), waits for it to
// attach and then writes through a null pointer in crash_here_for_the_test. The copy started as
// the reporter serves like the application's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/shell/process_modes.h"
#include "src/telemetry/reporting.h"

namespace production = kestro::app::production;
namespace telemetry = kestro::telemetry;

// noipa: kept whole and out of line, so that it is the frame the crash happens in.
extern "C" __attribute__((noipa)) void crash_here_for_the_test(volatile int* target) {
  *target = 42;
  std::puts("the write through a null pointer did not crash");
}

namespace {

bool reporter_attached() {
  for (const telemetry::Breadcrumb& crumb : telemetry::breadcrumbs()) {
    if (crumb.category == "startup" && crumb.data.value("step", "") == "crash_reporter_attached") return true;
  }
  return false;
}

}  // namespace

int main() {
  const char* dsn = std::getenv("KESTRO_TEST_DSN");
  const char* authority = std::getenv("KESTRO_TEST_CA");
  if (dsn == nullptr || authority == nullptr) {
    std::fputs("KESTRO_TEST_DSN and KESTRO_TEST_CA name the ingestion service\n", stderr);
    return 2;
  }
  telemetry::SentryOptions options = production::client_options(production::is_crash_reporter_process());
  options.dsn = dsn;
  std::ifstream pem(authority);
  std::ostringstream text;
  text << pem.rdbuf();
  options.http.trusted_ca_pem = text.str();
  options.proxy = kestro::http::Proxy::kOff;
  auto reporting = production::start(std::move(options));
  production::run_crash_reporter_if_requested(reporting->client());

  production::start_crash_reporter();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reporter_attached()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fputs("the crash reporter did not attach\n", stderr);
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  crash_here_for_the_test(nullptr);
  return 4;
}
