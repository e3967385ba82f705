/*
 * Keeps one pointer per thread to the innermost scope's own copy of its faults, so nested scopes
 * must end in reverse order.
 */
#include "src/storage/fault_injection.h"

namespace kestro::storage::testing {
namespace {
thread_local const Faults* current_faults = nullptr;
}  // namespace

FaultScope::FaultScope(const Faults& faults) : faults_(faults), previous_(current_faults) {
  current_faults = &faults_;
}

FaultScope::~FaultScope() { current_faults = previous_; }

const Faults* active_faults() { return current_faults; }

}  // namespace kestro::storage::testing
