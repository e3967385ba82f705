// Result<T>: a value or an error, returned by every operation that can fail.
//
// Errors are strings by default: an upper-case code ("NETWORK_UNAVAILABLE", "AUTH_REQUIRED:3") or
// a sentence meant for the user. Nothing in the kit throws across a module boundary; a Result
// carries the failure instead.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestro {

// The error half of a Result, spelled at the return site: `return Err("PLATFORM_NOT_CONFIGURED");`
template <class E>
struct Err {
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Err(G&& error_value) : error(std::forward<G>(error_value)) {}

  E error;
};
Err(const char*) -> Err<std::string>;
template <class E>
Err(E) -> Err<E>;

// A broken promise between parts of the program (not an input error): tells it on standard error
// and ends the process.
[[noreturn]] inline void contract_broken(const char* what) {
  std::fprintf(stderr, "kestro: %s\n", what);
  std::abort();
}

namespace detail {
[[noreturn]] inline void bad_result_access(const char* what) { contract_broken(what); }
}  // namespace detail

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check_value(); return std::get<0>(state_); }
  const T& value() const& { check_value(); return std::get<0>(state_); }
  T&& value() && { check_value(); return std::get<0>(std::move(state_)); }

  E& error() & { check_error(); return std::get<1>(state_); }
  const E& error() const& { check_error(); return std::get<1>(state_); }
  E&& error() && { check_error(); return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return ok() ? std::get<0>(std::move(state_)) : static_cast<T>(std::forward<U>(fallback));
  }

  // Applies `f` to the value; an error passes through unchanged.
  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (!ok()) return Err<E>{std::get<1>(std::move(state_))};
    return std::forward<F>(f)(std::get<0>(std::move(state_)));
  }

  // Rewrites the error; a value passes through unchanged.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    using E2 = std::invoke_result_t<F, E&&>;
    if (ok()) return std::get<0>(std::move(state_));
    return Err<E2>{std::forward<F>(f)(std::get<1>(std::move(state_)))};
  }

 private:
  void check_value() const {
    if (!ok()) detail::bad_result_access("value() called on a failed Result");
  }
  void check_error() const {
    if (ok()) detail::bad_result_access("error() called on a successful Result");
  }

  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> err) : error_(std::move(err.error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (failed_) detail::bad_result_access("value() called on a failed Result");
  }
  E& error() & { check_error(); return error_; }
  const E& error() const& { check_error(); return error_; }
  E&& error() && { check_error(); return std::move(error_); }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    using E2 = std::invoke_result_t<F, E&&>;
    if (ok()) return {};
    return Err<E2>{std::forward<F>(f)(std::move(error_))};
  }

 private:
  void check_error() const {
    if (!failed_) detail::bad_result_access("error() called on a successful Result");
  }
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

// True for every Result<T, E>.
template <class T>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<Result<T, E>> = true;

}  // namespace kestro

// Evaluates a Result-valued expression; on failure returns its error from the enclosing function,
// otherwise yields the value. `auto text = KESTRO_TRY(read_file(path));`
#define KESTRO_TRY(expr)                                                    \
  ({                                                                        \
    auto&& kestro_try_result_ = (expr);                                     \
    if (!kestro_try_result_.ok())                                           \
      return ::kestro::Err{std::move(kestro_try_result_).error()};          \
    ::kestro::detail::take_value(std::move(kestro_try_result_));            \
  })

// The same inside a coroutine, on a named Result: never around a co_await (rule 4 at the top of
// base/async/task.h).
#define KESTRO_CO_TRY(expr)                                                 \
  ({                                                                        \
    auto&& kestro_try_result_ = (expr);                                     \
    if (!kestro_try_result_.ok())                                           \
      co_return ::kestro::Err{std::move(kestro_try_result_).error()};       \
    ::kestro::detail::take_value(std::move(kestro_try_result_));            \
  })

namespace kestro::detail {
template <class T, class E>
T take_value(Result<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void take_value(Result<void, E>&&) {}
}  // namespace kestro::detail
