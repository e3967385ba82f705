// A task command's body run as a task of its area's scope, so that the area's stop cancels it and
// waits for it:
//
//   task("things_sync", [context, scope] { return app::run_in_scope(scope, things_sync(context)); })
//
// A body the scope refuses (it is closing or closed) or cancels before it answered is answered
// with APP_EXITING. The caller waits on a oneshot, not on the scope: a dropped call leaves the
// body running in the scope until it ends or the scope closes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "base/async/oneshot.h"
#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "src/commands/errors.h"

namespace kestro::app {

// Runs `body` as a task of `scope` and gives its value; APP_EXITING when the scope is closing or
// closed the task before it answered. R is a Result.
template <class R>
asio::awaitable<R> run_in_scope(std::shared_ptr<async::TaskScope> scope, asio::awaitable<R> body) {
  auto [sender, receiver] = async::oneshot<R>();
  auto run = [](asio::awaitable<R> body, async::OneshotSender<R> answer) -> asio::awaitable<void> {
    R value = co_await std::move(body);
    // A body that answers the stop's cancellation with an error of its own was still stopped.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    // The caller may have gone (its call was dropped); the value then goes with it.
    if (Status sent = answer.send(std::move(value)); !sent.ok()) co_return;
  };
  if (!scope->spawn(run(std::move(body), std::move(sender)))) co_return R(Err(std::string(kApplicationExiting)));
  auto receiving = receiver.recv();
  auto received = co_await std::move(receiving);
  if (!received.ok()) co_return R(Err(std::string(kApplicationExiting)));
  co_return std::move(received).value();
}

}  // namespace kestro::app
