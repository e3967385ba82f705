// The store-review prompt, which only another desktop offers. Its commands are answered at once
// with fixed replies: nothing is counted, read, written or shown.
#pragma once

#include <cstdint>
#include <string>

#include "base/core/result.h"
#include "base/json/json.h"

namespace kestro::windows {

// State object registered at start-up; the commands use nothing in it.
class StoreReviewStore {};

struct ReviewStatus {
  bool available = false;
  std::uint32_t successful_sessions = 0;
  bool eligible = false;
  bool newly_eligible = false;

  static constexpr auto describe() {
    using S = ReviewStatus;
    return json::record("Status", json::field(&S::available, "available"),
                        json::field(&S::successful_sessions, "successfulSessions"),
                        json::field(&S::eligible, "eligible"), json::field(&S::newly_eligible, "newlyEligible"));
  }
};

// The outcome of a request: always deferred here.
struct ReviewOutcome {
  std::string result;
  std::string reason;

  static constexpr auto describe() {
    using O = ReviewOutcome;
    return json::record("Outcome", json::field(&O::result, "result"), json::field(&O::reason, "reason"));
  }
};

namespace store_review {

// {"available":false,"successfulSessions":0,"eligible":false,"newlyEligible":false}
Result<ReviewStatus> status();
// {"result":"deferred","reason":"unavailable"}
Result<ReviewOutcome> request();
// Fails with kDebugDisabled.
Status debug_present();

}  // namespace store_review
}  // namespace kestro::windows
