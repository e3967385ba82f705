// The single capture slot of an autopilot area: at most one capture job runs at a time.
//
//   auto slot = KESTRO_TRY(slots.try_claim());   // or kCaptureInProgress
//   run_job(slot);                               // the job holds a share too
//   slot.reset();                                // free once every share is gone
//
// A claim at least kAbandonedClaimAge old counts as abandoned: the next try_claim takes it over
// and logs that. The old holders' shares then free nothing when they go, since the slot carries
// the newer claim.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/time/clock.h"

namespace kestro::capture_answers {

inline constexpr std::chrono::seconds kAbandonedClaimAge{300};

class CaptureSlot;

class CaptureSlots {
 public:
  // Claims are timed on the monotonic reading of `clock`, which must outlive the slots.
  explicit CaptureSlots(const time::Clock& clock = time::system_clock());

  // A new claim, or kCaptureInProgress while a younger claim holds the slot.
  Result<CaptureSlot> try_claim();

 private:
  struct State {
    ThreadMutex mutex;
    std::uint64_t counter KESTRO_GUARDED_BY(mutex) = 0;
    struct Claim {
      std::uint64_t id = 0;
      std::chrono::nanoseconds started{0};
    };
    std::optional<Claim> current KESTRO_GUARDED_BY(mutex);
  };
  friend class CaptureSlot;

  const time::Clock& clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The holders' side of one claim, shared by the command and its capture job (copies share it).
// When the last copy lets go, the slot is freed if it still carries this claim.
class CaptureSlot {
 public:
  CaptureSlot() = default;

  std::uint64_t id() const { return hold_ ? hold_->id : 0; }
  // Lets go of this copy's share.
  void reset() { hold_.reset(); }

 private:
  friend class CaptureSlots;
  struct Hold {
    std::shared_ptr<CaptureSlots::State> state;
    std::uint64_t id = 0;
    ~Hold();
  };
  explicit CaptureSlot(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}

  std::shared_ptr<Hold> hold_;
};

}  // namespace kestro::capture_answers
