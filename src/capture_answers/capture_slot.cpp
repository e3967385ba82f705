/*
 * Grants one claim at a time under a mutex, in state shared by the slots object and every hold. A
 * hold's destructor clears the claim only while its id is still the current one. Holds own the
 * state jointly, so they may outlive the CaptureSlots.
 */
#include "src/capture_answers/capture_slot.h"

#include <cstdio>
#include <string>

#include "src/capture_answers/errors.h"
#include "src/telemetry/reporting.h"

namespace kestro::capture_answers {
namespace {

// A duration in seconds with the fraction it has, down to nanoseconds: "300s", "301.25s".
std::string seconds_text(std::chrono::nanoseconds age) {
  const auto count = age.count() < 0 ? 0 : age.count();
  std::string text = std::to_string(count / 1'000'000'000);
  if (const auto fraction = count % 1'000'000'000; fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
    // 301.25 s gives ".250000000", trimmed to ".25"; the nonzero fraction stops the loop before
    // the dot.
    std::string part(digits);
    while (part.back() == '0') part.pop_back();
    text += part;
  }
  return text + "s";
}

}  // namespace

CaptureSlots::CaptureSlots(const time::Clock& clock) : clock_(clock) {}

Result<CaptureSlot> CaptureSlots::try_claim() {
  ThreadLock lock(state_->mutex);
  const auto now = clock_.monotonic();
  if (state_->current) {
    const auto age = now - state_->current->started;
    // A claim aged exactly 300 s is already taken over.
    if (age < kAbandonedClaimAge) return Err(std::string(kCaptureInProgress));
    telemetry::log_error(std::string(kSlotTakenOver) + seconds_text(age) + std::string(kTakingItOver));
  }
  const std::uint64_t id = ++state_->counter;
  state_->current = State::Claim{id, now};
  auto hold = std::make_shared<CaptureSlot::Hold>();
  hold->state = state_;
  hold->id = id;
  return CaptureSlot(std::move(hold));
}

CaptureSlot::Hold::~Hold() {
  // The lock ends with this body, before the `state` member that owns the mutex is released.
  ThreadLock lock(state->mutex);
  if (state->current && state->current->id == id) state->current.reset();
}

}  // namespace kestro::capture_answers
