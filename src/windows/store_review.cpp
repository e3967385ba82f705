/*
 * Returns constants, so calls may come in any order; a deferred request is a success,
 * debug_present an error.
 */
#include "src/windows/store_review.h"

#include "src/windows/errors.h"

namespace kestro::windows::store_review {

Result<ReviewStatus> status() { return ReviewStatus{}; }

Result<ReviewOutcome> request() { return ReviewOutcome{"deferred", "unavailable"}; }

Status debug_present() { return Err(kDebugDisabled); }

}  // namespace kestro::windows::store_review
