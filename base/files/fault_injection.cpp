/*
 * Links nested fault scopes into a per-thread stack whose top active_faults returns.
 */
#include "base/files/fault_injection.h"

#include <utility>

namespace kestro::files::testing {
namespace {
thread_local const Faults* current_faults = nullptr;
}  // namespace

FaultScope::FaultScope(Faults faults) : faults_(std::move(faults)), previous_(current_faults) {
  current_faults = &faults_;
}

// Scopes must end innermost first, or current_faults could point into a destroyed one.
FaultScope::~FaultScope() { current_faults = previous_; }

const Faults* active_faults() { return current_faults; }

}  // namespace kestro::files::testing
