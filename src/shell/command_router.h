// The one door from the front end to the program: every command the framework does not answer
// itself arrives here, is looked up by its exact name in the command table, and runs either at
// once on the main thread or as a task in the router's scope on the asynchronous runtime. Every
// call the router takes gets exactly one reply; a task that ends without one (cancelled by close)
// is answered by the framework's dropped-reply error when its call goes away, and a task command
// that arrives after close is answered with kApplicationExiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "framework/ipc/ipc.h"
#include "src/commands/command.h"

namespace kestro::app {

class CommandRouter {
 public:
  // `commands` must outlive the router and every task it starts; a name listed twice stops the
  // process.
  CommandRouter(std::span<const Command> commands, async::Runtime& runtime);

  // The framework's command handler: false, without touching the call, for a name that is not in
  // the table (the framework then answers with its command-not-found error); true otherwise.
  bool route(framework::Invocation& call) const;

  // Exact, case-sensitive lookup; nullptr when there is no such command. Does not allocate.
  const Command* find(std::string_view name) const;

  // Exit, not on an asynchronous worker: no task command starts any more, the running ones are
  // cancelled and waited for at most `limit`. True when all of them ended.
  bool close(std::chrono::milliseconds limit) const;
  // Task commands running now.
  std::size_t running() const { return scope_->running(); }

 private:
  std::vector<std::pair<std::string_view, const Command*>> by_name_;  // sorted by name
  std::unique_ptr<async::TaskScope> scope_;
};


}  // namespace kestro::app
