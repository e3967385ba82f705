// What a finished cloud action of a listen session amounts to for the answer coordinator: a
// result to use, a failure worth one more attempt, or an AI that is not available for this
// request.
#pragma once

#include <string>
#include <variant>

#include "src/cloud_actions/action_records.h"

namespace kestro::voice {

inline constexpr std::string_view kActionNotAdmitted = "ACTION_NOT_ADMITTED";

namespace outcome {
// Completed with a result (an error code beside it is ignored).
struct Completed {
  cloud_actions::ActionSnapshot snapshot;
};
struct Retry {
  std::string code;
};
struct Unavailable {
  std::string code;
};
}  // namespace outcome

using CloudOutcome = std::variant<outcome::Completed, outcome::Retry, outcome::Unavailable>;

// Completed with a result: Completed. Completed without one: Retry with its error code, or
// "RESULT_EXPIRED". Not completed: Retry for "ACTION_NOT_ADMITTED", Unavailable with any other
// error code, or with "CLOUD_ACTION_PENDING" when it has none. Codes compare exactly.
CloudOutcome cloud_outcome(cloud_actions::ActionSnapshot snapshot);

}  // namespace kestro::voice
