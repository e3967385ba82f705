// The one door from the front end to the program: every command the framework does not answer
// itself arrives here, is looked up by its exact name in the command table, and runs either at
// once on the main thread or as a task on the asynchronous runtime. Every call the router takes
// gets exactly one reply; a task that ends without one (cancelled, or dropped at exit) is answered
// by the framework's dropped-reply error when its call goes away.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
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

 private:
  std::vector<std::pair<std::string_view, const Command*>> by_name_;  // sorted by name
  async::Runtime* runtime_;
};


}  // namespace kestro::app
