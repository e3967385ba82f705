// What the runtime gives back for work whose value is a T (run_blocking, run_on_main, a joined
// task, timeout, block_on): the runtime can fail on its own (the work threw, was cancelled, ran out
// of time, or could not be handed over), so the answer is always a Result, and only one:
//
//   work returns T (not a Result)   -> Result<T>
//   work returns Result<U, E>       -> Result<U, E>, the runtime's failure becoming an E made from
//                                      its text ("TASK_FAILED: ...", errors::kTimedOut, ...)
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/core/result.h"

namespace kestro::async {

template <class T>
using AsResult = std::conditional_t<is_result_v<T>, T, Result<T>>;

namespace detail {

// The runtime's own failure `text` as the answer for work whose value is a T.
template <class T>
AsResult<T> runtime_failure(std::string text) {
  static_assert(std::is_constructible_v<typename AsResult<T>::error_type, std::string&&>,
                "the work's error type must be constructible from the runtime's error text");
  return Err(std::move(text));
}

// The value the work produced, as the answer for work whose value is a T (non-void).
template <class T>
AsResult<T> succeeded(T&& value) {
  if constexpr (is_result_v<T>) {
    return std::move(value);
  } else {
    return AsResult<T>(std::move(value));
  }
}

}  // namespace detail
}  // namespace kestro::async
