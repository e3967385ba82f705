// Races of two or three awaitables.
//
// Every branch runs as a child of the calling task, on the same strand. The first branch to
// produce a value wins: at that moment the others are cancelled (through their cancellation
// slots), then awaited, and the winner's value is returned; the losers' cancellation has
// therefore finished when race returns. A branch that ends with an exception does not win: the
// race waits for the others, and if none produces a value the first exception is rethrown.
// Cancelling the calling task cancels every branch.
//
// Operations of this runtime honour a cancellation that arrives after they were granted but
// before they resumed by giving back what they were granted (detail/waiter.h). Since the losers
// are cancelled as soon as the winner has its value, racing a receive, a lock or a permit
// against a stop signal loses nothing, even when both become ready together.
//
//  - race:      fixed priority. Branches start in the order listed, so when several are ready
//               at once (a stop signal already raised, a value already queued) the first listed
//               wins.
//  - race_fair: branches start in a random order, so that no branch of a race repeated in a
//               loop can starve the others.
//
// The result is a std::variant whose index is the winning branch; void branches appear as
// std::monostate.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/detail/unvoid.h"
#include "base/async/unique_function.h"

namespace kestro::async {
namespace detail {

// A random index below `n`, from a per-thread generator.
std::size_t random_index(std::size_t n);

template <class Variant, std::size_t N>
class RaceState : public std::enable_shared_from_this<RaceState<Variant, N>> {
 public:
  using Handler = UniqueFunction<void(std::exception_ptr, std::optional<Variant>)>;

  explicit RaceState(Handler handler) : handler_(std::move(handler)) {}

  asio::cancellation_slot slot(std::size_t i) { return signals_[i].slot(); }

  // Everything below runs on the race's strand.

  // Branch `i` has its value, from inside the branch: the first to get here wins, and the others
  // are cancelled before anything else runs on the strand.
  void claim(std::size_t i) {
    if (winner_) return;
    winner_ = i;
    cancel_running(i);
  }

  bool has_winner() const { return winner_.has_value(); }

  void on_done(std::size_t i, std::exception_ptr error, std::optional<Variant> value) {
    done_[i] = true;
    --remaining_;
    if (error && !first_error_) first_error_ = error;
    if (winner_ == i) result_ = std::move(value);
    if (remaining_ != 0) return;
    Handler handler = std::move(handler_);
    if (result_) handler(nullptr, std::move(result_));
    else handler(first_error_, std::nullopt);
  }

  // Cancels every branch still running, except `keep`.
  void cancel_running(std::size_t keep = N) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i != keep && !done_[i]) signals_[i].emit(asio::cancellation_type::terminal);
    }
  }

 private:
  Handler handler_;
  std::array<asio::cancellation_signal, N> signals_;
  std::array<bool, N> done_{};
  std::optional<std::size_t> winner_;
  std::optional<Variant> result_;
  std::exception_ptr first_error_;
  std::size_t remaining_ = N;
};

template <class Variant, std::size_t N>
struct RaceCancel {
  std::shared_ptr<RaceState<Variant, N>> state;
  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) state->cancel_running();
  }
};

template <class Variant, std::size_t N, std::size_t I, class T>
asio::awaitable<std::optional<Variant>> race_branch(std::shared_ptr<RaceState<Variant, N>> state,
                                                    asio::awaitable<T> work) {
  std::optional<Unvoid<T>> value = co_await wrapped(std::move(work));
  state->claim(I);
  co_return std::optional<Variant>(std::in_place, std::in_place_index<I>, std::move(*value));
}

template <class... T>
struct RaceInit {
  using Variant = std::variant<Unvoid<T>...>;
  static constexpr std::size_t N = sizeof...(T);
  using State = RaceState<Variant, N>;

  bool fair;

  template <class Handler>
  void operator()(Handler handler, asio::awaitable<T>... branches) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto state = std::make_shared<State>(
        [h = std::move(handler), executor](std::exception_ptr e,
                                           std::optional<Variant> v) mutable {
          asio::post(executor, [h = std::move(h), e, v = std::move(v)]() mutable {
            std::move(h)(e, std::move(v));
          });
        });
    if (slot.is_connected()) slot.template emplace<RaceCancel<Variant, N>>(RaceCancel<Variant, N>{state});

    std::array<UniqueFunction<void()>, N> starts =
        make_starts(state, executor, std::index_sequence_for<T...>{}, std::move(branches)...);
    std::array<std::size_t, N> order;
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    if (fair) {
      for (std::size_t i = N - 1; i > 0; --i) std::swap(order[i], order[random_index(i + 1)]);
    }
    for (std::size_t i : order) starts[i]();
  }

  template <std::size_t... I>
  static std::array<UniqueFunction<void()>, N> make_starts(const std::shared_ptr<State>& state,
                                                          const asio::any_io_executor& executor,
                                                          std::index_sequence<I...>,
                                                          asio::awaitable<T>... branches) {
    return {UniqueFunction<void()>(
        [state, executor, branch = std::move(branches)]() mutable {
          // A branch that finished while the race was starting has won already; the ones not
          // started yet never run.
          if (state->has_winner()) {
            state->on_done(I, nullptr, std::nullopt);
            return;
          }
          asio::co_spawn(executor, race_branch<Variant, N, I, T>(state, std::move(branch)),
                         asio::bind_cancellation_slot(
                             state->slot(I),
                             [state](std::exception_ptr e, std::optional<Variant> v) {
                               state->on_done(I, e, std::move(v));
                             }));
        })...};
  }
};

template <class... T>
asio::awaitable<std::variant<Unvoid<T>...>> race_impl(bool fair, asio::awaitable<T>... branches) {
  using Variant = std::variant<Unvoid<T>...>;
  // Named before it is awaited: see detail::suspend.
  RaceInit<T...> init{fair};
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(std::exception_ptr, std::optional<Variant>)>(
      init, asio::use_awaitable, std::move(branches)...);
  std::optional<Variant> winner = co_await std::move(operation);
  co_return std::move(*winner);
}

}  // namespace detail

template <class A, class B>
asio::awaitable<std::variant<Unvoid<A>, Unvoid<B>>> race(asio::awaitable<A> a,
                                                         asio::awaitable<B> b) {
  return detail::race_impl<A, B>(false, std::move(a), std::move(b));
}

template <class A, class B, class C>
asio::awaitable<std::variant<Unvoid<A>, Unvoid<B>, Unvoid<C>>> race(asio::awaitable<A> a,
                                                                    asio::awaitable<B> b,
                                                                    asio::awaitable<C> c) {
  return detail::race_impl<A, B, C>(false, std::move(a), std::move(b), std::move(c));
}

template <class A, class B>
asio::awaitable<std::variant<Unvoid<A>, Unvoid<B>>> race_fair(asio::awaitable<A> a,
                                                              asio::awaitable<B> b) {
  return detail::race_impl<A, B>(true, std::move(a), std::move(b));
}

template <class A, class B, class C>
asio::awaitable<std::variant<Unvoid<A>, Unvoid<B>, Unvoid<C>>> race_fair(asio::awaitable<A> a,
                                                                         asio::awaitable<B> b,
                                                                         asio::awaitable<C> c) {
  return detail::race_impl<A, B, C>(true, std::move(a), std::move(b), std::move(c));
}

}  // namespace kestro::async
