/*
 * Sorts a cloud action's snapshot by status first, then by result or error code; the by-value
 * snapshot lets its contents be moved into the outcome.
 */
#include "src/voice/cloud/cloud_outcome.h"

#include <utility>

#include "src/cloud_actions/errors.h"

namespace kestro::voice {

CloudOutcome cloud_outcome(cloud_actions::ActionSnapshot snapshot) {
  if (snapshot.status == cloud_actions::ActionStatus::kCompleted) {
    if (snapshot.result) return outcome::Completed{std::move(snapshot)};
    return outcome::Retry{snapshot.error_code ? std::move(*snapshot.error_code)
                                              : std::string(cloud_actions::kResultExpired)};
  }
  if (!snapshot.error_code) return outcome::Unavailable{std::string(cloud_actions::kCloudActionPending)};
  // Among actions not completed, this code alone earns another attempt.
  if (*snapshot.error_code == kActionNotAdmitted) return outcome::Retry{std::move(*snapshot.error_code)};
  return outcome::Unavailable{std::move(*snapshot.error_code)};
}

}  // namespace kestro::voice
