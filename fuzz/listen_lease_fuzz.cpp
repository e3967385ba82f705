// Feeds arbitrary bytes to the reader of the Listen session's replies (admission, every control and
// the heartbeat answer with the session's lease) and takes every decision the session makes of a
// lease it accepts, on a clock moved along its span and far past it: how long it runs, the next
// heartbeat, the listen limit, admission, the credit budget and the action windows. No decision
// may fail other than with its codes, nor give a negative wait, nor a wait past the lease.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/voice/cloud/lease.h"

namespace {

namespace voice = kestro::voice;
namespace lease = kestro::voice::lease;
using std::chrono::nanoseconds;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "listen_lease_fuzz: %s\n", what);
    std::abort();
  }
}

bool one_of(const std::string& code, std::initializer_list<std::string_view> codes) {
  for (std::string_view known : codes) {
    if (code == known) return true;
  }
  return code.starts_with(voice::kListenSessionLimitPrefix);
}

void decide(const voice::Lease& read, const kestro::time::Clock& clock) {
  const nanoseconds left = lease::remaining(read, clock);
  check(left >= nanoseconds{0}, "a negative remaining time");
  check(lease::server_expiry_after(read, clock) >= left, "an expiry before the end of the lease");

  auto delay = lease::heartbeat_delay(read, clock);
  if (delay.ok()) {
    check(*delay >= nanoseconds{0}, "a negative heartbeat delay");
    check(read.status != voice::kLeaseListening || *delay <= left, "a heartbeat due after the lease ends");
  } else {
    check(one_of(delay.error(), {voice::kInvalidLease, voice::kCreditsExhausted, voice::kDemoInputLimit}),
          "a heartbeat refused with an unknown code");
  }

  auto admitted = lease::admission_remaining(read, clock);
  if (admitted.ok()) {
    check(*admitted >= nanoseconds{0}, "a negative admission time");
  } else {
    check(one_of(admitted.error(), {voice::kInvalidLease, voice::kCreditsExhausted, voice::kDemoInputLimit,
                                    voice::kListenCreditBalanceTooLow}),
          "an admission refused with an unknown code");
  }

  auto deadline = lease::session_deadline(read);
  if (deadline.ok() && deadline->has_value()) {
    check((*deadline)->minutes >= 1 && (*deadline)->minutes <= 1440, "a listen limit out of range");
    check((*deadline)->remaining >= nanoseconds{0}, "a negative listen limit");
    (void)voice::deadline_json(*deadline, clock);
  }

  (void)lease::credit_budget_at(read, kestro::codec::Uuid{}, voice::host_now_ns(clock));

  for (const auto& [ages, limit] : {std::pair{&read.classification_ages_ms, read.classification_limit},
                                    std::pair{&read.auto_answer_ages_ms, read.auto_answer_limit}}) {
    const nanoseconds now = clock.monotonic();
    voice::RateWindow window = voice::RateWindow::restore(*ages, now);
    auto wait = window.delay(limit, now);
    if (wait.ok()) {
      check(*wait >= nanoseconds{0} && *wait <= voice::RateWindow::kSpan, "an action wait outside the window");
      window.record(now);
    } else {
      check(limit == 0 && wait.error() == voice::kInvalidRateLimit, "an action window refused without cause");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kestro::time::ManualClock clock;
  auto read = voice::read_lease(body, clock);
  if (!read.ok()) {
    check(!read.error().empty(), "a refusal without a text");
    return 0;
  }
  // As the session keeps it: the round trip of the request that brought it.
  read->round_trip = std::chrono::milliseconds(250);
  for (const nanoseconds step : {nanoseconds{0}, nanoseconds{std::chrono::seconds(1)}, nanoseconds{std::chrono::seconds(30)},
                                 nanoseconds{std::chrono::minutes(45)}, nanoseconds{std::chrono::hours(24 * 400)}}) {
    clock.advance(step);
    decide(*read, clock);
  }
  return 0;
}
