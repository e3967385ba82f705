// Helpers that let void awaitables travel where a value is needed.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

namespace kestro::async {

// T, or std::monostate for void.
template <class T>
using Unvoid = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Runs `work` and wraps its value in an optional: Asio's completion handlers need a default
// constructible value, which Result<T> is not.
template <class T>
asio::awaitable<std::optional<Unvoid<T>>> wrapped(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return std::optional<std::monostate>(std::in_place);
  } else {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
  }
}

// The text of an exception ("unknown exception" for anything not derived from std::exception).
std::string describe_exception(const std::exception_ptr& error);

// True for the operation_aborted error that a cancelled asynchronous operation throws.
bool is_cancellation(const std::exception_ptr& error);

}  // namespace detail
}  // namespace kestro::async
