// What the runtime gives back for work whose value is a T (run_blocking, run_on_main, a joined
// task, timeout, block_on): the runtime can fail on its own (the work threw, was cancelled, ran out
// of time, or could not be handed over), so the answer is always a Result, and only one:
//
//   work returns T (not a Result)   -> Result<T>
//   work returns Result<U, E>       -> Result<U, E>, the runtime's failure becoming an E made from
//                                      its text ("TASK_FAILED: ...", errors::kTimedOut, ...)
//
// That single Result cannot tell a body that returned Err("TASK_FAILED: x") from one that threw.
// Work whose caller must tell them apart runs through run_blocking_apart or Sequence::run_apart,
// which answer Apart<R>: the work's own value R untouched (a Result it returned stays whole
// inside), or a RuntimeError whose code says what the runtime did; callers compare the code.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/async/detail/unvoid.h"
#include "base/async/errors.h"
#include "base/core/coded_error.h"
#include "base/core/result.h"

namespace kestro::async {

template <class T>
using AsResult = std::conditional_t<is_result_v<T>, T, Result<T>>;

// Why the runtime gave no answer of the work's own. The message is the runtime's text.
enum class RuntimeFailure {
  kFailed,     // the work threw ("TASK_FAILED: ..."), or the call was refused
  kCancelled,  // errors::kTaskCancelled
  kTimedOut,   // errors::kTimedOut
  kClosed,     // the sequence or the main loop had ended, or there was none
};
using RuntimeError = CodedError<RuntimeFailure>;

template <class R>
using Apart = Result<R, RuntimeError>;

namespace detail {

// The work's own answer, carried through the runtime as a plain value so that it is never merged
// with the runtime's failure.
template <class R>
struct Own {
  Unvoid<R> value;
};

template <class F>
auto owning(F fn) {
  using R = std::invoke_result_t<F&>;
  return [fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Own<R>{};
    } else {
      return Own<R>{fn()};
    }
  };
}

// The runtime's failure text for owned work, where no text of the work's can reach it, as a code.
inline RuntimeError runtime_error(std::string text) {
  RuntimeFailure code = RuntimeFailure::kFailed;
  if (text == errors::kTaskCancelled) code = RuntimeFailure::kCancelled;
  if (text == errors::kTimedOut) code = RuntimeFailure::kTimedOut;
  if (text == errors::kSequenceClosed || text == errors::kEventLoopClosed || text == errors::kMainExecutorUnavailable) {
    code = RuntimeFailure::kClosed;
  }
  return RuntimeError{code, std::move(text)};
}

template <class R>
Apart<R> apart(Result<Own<R>> answer) {
  if (!answer.ok()) return Err(runtime_error(std::move(answer).error()));
  if constexpr (std::is_void_v<R>) {
    return Apart<R>{};
  } else {
    return Apart<R>(std::move(answer).value().value);
  }
}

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
