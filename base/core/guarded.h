// A value behind its own lock, held only while `change` runs on it: `change` touches the value and
// nothing else, so no other lock is ever taken under this one. Any thread.
//
//   Guarded<std::optional<Request>> pending;
//   pending.change([&](auto& value) { value = request; });
//   auto taken = pending.change([](auto& value) { return std::exchange(value, std::nullopt); });
#pragma once

#include <utility>

#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"

namespace kestro {

template <typename T>
class Guarded {
 public:
  // Runs `change` on the value under the lock and returns what it returns.
  template <typename Change>
  auto change(Change&& change) KESTRO_EXCLUDES(mutex_) {
    ThreadLock lock(mutex_);
    return std::forward<Change>(change)(value_);
  }
  // A copy of the value.
  T read() const KESTRO_EXCLUDES(mutex_) {
    ThreadLock lock(mutex_);
    return value_;
  }

 private:
  mutable ThreadMutex mutex_;
  T value_ KESTRO_GUARDED_BY(mutex_){};
};

}  // namespace kestro
