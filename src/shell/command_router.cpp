#include "src/shell/command_router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "src/commands/errors.h"

namespace kestro::app {
namespace {

void send(framework::Reply& reply, Outcome outcome) {
  if (outcome.ok) {
    reply.resolve(std::move(outcome.value));
  } else {
    reply.reject(std::move(outcome.value));
  }
}

// The whole life of a task command. The call lives as long as this frame: should the task be
// destroyed before it replies, the call's reply handle answers as it goes.
asio::awaitable<void> run_task(std::shared_ptr<framework::Invocation> call, const Command* command) {
  Outcome outcome = co_await command->run_task(*call);
  send(call->reply(), std::move(outcome));
}

}  // namespace

CommandRouter::CommandRouter(std::span<const Command> commands, async::Runtime& runtime)
    : scope_(std::make_unique<async::TaskScope>(runtime, "commands")) {
  by_name_.reserve(commands.size());
  for (const Command& command : commands) by_name_.emplace_back(command.name, &command);
  std::sort(by_name_.begin(), by_name_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto twice = std::adjacent_find(by_name_.begin(), by_name_.end(),
                                        [](const auto& a, const auto& b) { return a.first == b.first; });
  if (twice != by_name_.end()) {
    std::fprintf(stderr, "kestro: the command %.*s is listed twice\n",
                 static_cast<int>(twice->first.size()), twice->first.data());
    std::abort();
  }
}

const Command* CommandRouter::find(std::string_view name) const {
  const auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == by_name_.end() || it->first != name) return nullptr;
  return it->second;
}

bool CommandRouter::route(framework::Invocation& call) const {
  const Command* command = find(call.command());
  if (!command) return false;
  if (command->runs == Runs::kMainThread) {
    send(call.reply(), command->run_now(call));
  } else {
    auto shared = std::make_shared<framework::Invocation>(std::move(call));
    // A task the closed scope refuses was never started: the call is still only ours to answer.
    if (!scope_->spawn(run_task(shared, command))) shared->reply().reject(std::string(kApplicationExiting));
  }
  return true;
}

bool CommandRouter::close(std::chrono::milliseconds limit) const { return scope_->close(limit); }

}  // namespace kestro::app
