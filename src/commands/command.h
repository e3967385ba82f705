// One entry of a command list: a name, where it runs, and how its call is decoded and answered.
// Each subsystem exports its own list (`commands(context)` in its folder); the shell concatenates
// them into the router.
//
//   main_thread("app_status", app_status_body)
//   task("ai_routing_save", ai_routing_save_body,
//        arg<std::string>("group"), arg<std::string>("profileId"), arg<std::uint64_t>("revision"))
//   task("voice_start", not_built, arg<std::string>("projectId"), ...)
//
// A body takes the decoded parameters in the order given and returns Result<T, E> (main-thread
// and task commands) or asio::awaitable<Result<T, E>> (task commands). T and E are written with
// the JSON kit; a void T replies null. A coroutine body takes its parameters by value.
// `not_built` stands for a body whose subsystem this build does not contain yet: the parameters
// are still decoded, and the call is answered with command_not_available.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/json.h"
#include "framework/ipc/ipc.h"
#include "src/commands/arguments.h"
#include "src/commands/errors.h"

namespace kestro::app {

// What a command answers: a value, or an error value (a string, or a record for
// cloud_action_start).
struct Outcome {
  bool ok = true;
  json::Value value;

  static Outcome success(json::Value value) { return {true, std::move(value)}; }
  static Outcome failure(json::Value error) { return {false, std::move(error)}; }
};

enum class Runs { kMainThread, kTask };

struct Command {
  std::string_view name;
  Runs runs = Runs::kTask;
  // kMainThread: decodes and runs the body inside the router's call.
  std::function<Outcome(framework::Invocation&)> run_now;
  // kTask: called inside the command's task; decodes, then runs the body when awaited.
  std::function<asio::awaitable<Outcome>(framework::Invocation&)> run_task;
};

// Parameter types the command lists share.
namespace command_types {
using Text = std::string;
using TextList = std::vector<std::string>;
using History = std::vector<Pending<"SessionHistoryTurn">>;
}  // namespace command_types

struct NotBuilt {};
inline constexpr NotBuilt not_built{};

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

template <class T, class E>
Outcome outcome_of(Result<T, E> result) {
  if (!result.ok()) return Outcome::failure(json::to_value(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return Outcome::success(nullptr);
  } else {
    return Outcome::success(json::to_value(std::move(result).value()));
  }
}

inline asio::awaitable<Outcome> ready(Outcome outcome) { co_return outcome; }

template <class T, class E>
asio::awaitable<Outcome> await_outcome(asio::awaitable<Result<T, E>> body) {
  co_return outcome_of(co_await std::move(body));
}

// The body of a command whose subsystem is not built: answers that it is not available.
struct StandIn {
  std::string_view name;

  template <class... A>
  Status operator()(A&&...) const {
    return Err(command_not_available(name));
  }
};

template <class Body>
auto body_for(std::string_view name, Body body) {
  if constexpr (std::is_same_v<Body, NotBuilt>) {
    return StandIn{name};
  } else {
    return body;
  }
}

}  // namespace detail

template <class Body, class... Specs>
Command main_thread(std::string_view name, Body body, Specs... specs) {
  Command command;
  command.name = name;
  command.runs = Runs::kMainThread;
  command.run_now = [body = detail::body_for(name, std::move(body)),
                     specs...](framework::Invocation& call) -> Outcome {
    auto args = decode_arguments(call, specs...);
    if (!args.ok()) return Outcome::failure(std::move(args).error());
    return detail::outcome_of(std::apply(body, std::move(args).value()));
  };
  return command;
}

template <class Body, class... Specs>
Command task(std::string_view name, Body body, Specs... specs) {
  Command command;
  command.name = name;
  command.runs = Runs::kTask;
  command.run_task = [body = detail::body_for(name, std::move(body)),
                      specs...](framework::Invocation& call) -> asio::awaitable<Outcome> {
    auto args = decode_arguments(call, specs...);
    if (!args.ok()) return detail::ready(Outcome::failure(std::move(args).error()));
    auto result = std::apply(body, std::move(args).value());
    if constexpr (detail::IsAwaitable<decltype(result)>::value) {
      return detail::await_outcome(std::move(result));
    } else {
      return detail::ready(detail::outcome_of(std::move(result)));
    }
  };
  return command;
}

}  // namespace kestro::app
