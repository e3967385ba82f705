/*
 * Exposes three session operations as app commands and runs their blocking work on the store's
 * sequence. A handler passes a copy of the context and the call's arguments to a coroutine, which
 * builds a job owning them, hands it to the sequence and returns the job's result. The commands
 * share one context, so their jobs go through the sequence of the same store.
 */
#include "src/storage/sessions/session_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/sequence.h"

namespace kestro::storage {
namespace {

// The jobs are built outside the coroutines (rule 3 at the top of base/async/task.h). Each runs as
// one job of the store's sequence.
auto initialize_job(SessionsContext context, SessionsState state) {
  // The closure has to own both values, since this function's parameters are gone once it is
  // returned.
  return [context = std::move(context), state = std::move(state)] {
    return initialize_sessions_state_blocking(context, state);
  };
}

auto select_job(SessionsContext context, std::string session_id) {
  return [context = std::move(context), session_id = std::move(session_id)] {
    return select_active_session_blocking(context, session_id);
  };
}

auto apply_job(SessionsContext context, std::string writer, std::vector<SessionsMutation> mutations,
               std::optional<SessionsState> initial_state) {
  return [context = std::move(context), writer = std::move(writer), mutations = std::move(mutations),
          initial_state = std::move(initial_state)] {
    return apply_sessions_mutations_blocking(context, writer, mutations, initial_state);
  };
}

asio::awaitable<Result<SessionsState>> apply_sessions_mutations(SessionsContext context, std::string writer,
                                                                std::vector<SessionsMutation> mutations,
                                                                std::optional<SessionsState> initial_state) {
  // Taken before the context is moved into the job, because the store is still needed afterwards
  // to reach its sequence. This local pointer also keeps the store alive until the coroutine
  // finishes.
  std::shared_ptr<SessionsStore> store = context.store;
  auto job = apply_job(std::move(context), std::move(writer), std::move(mutations), std::move(initial_state));
  auto applying = store->sequence().run(std::move(job));
  co_return co_await std::move(applying);
}

asio::awaitable<Result<SessionsState>> initialize_sessions_state(SessionsContext context,
                                                                 SessionsState state) {
  std::shared_ptr<SessionsStore> store = context.store;
  auto job = initialize_job(std::move(context), std::move(state));
  auto initializing = store->sequence().run(std::move(job));
  co_return co_await std::move(initializing);
}

asio::awaitable<Status> select_active_session(SessionsContext context, std::string session_id) {
  std::shared_ptr<SessionsStore> store = context.store;
  auto job = select_job(std::move(context), std::move(session_id));
  auto selecting = store->sequence().run(std::move(job));
  co_return co_await std::move(selecting);
}

}  // namespace

std::vector<app::Command> commands(SessionsContext context) {
  using namespace app;
  using namespace app::command_types;
  // The handlers are plain lambdas that return a coroutine's awaitable. The coroutines take their
  // parameters by value, so they do not refer to a handler's captures after it returns.
  return {
      task(
          "apply_sessions_mutations",
          [context](std::vector<SessionsMutation> mutations, std::optional<SessionsState> initial_state,
                    const CallingWindow& caller) {
            // The writer is the calling window's label, not an argument the caller sends. It
            // becomes the coroutine's own string, so the caller reference is not used after this
            // call.
            return apply_sessions_mutations(context, caller.label, std::move(mutations), std::move(initial_state));
          },
          arg<std::vector<SessionsMutation>>("mutations"), optional<SessionsState>("initialState"), calling_window),
      task(
          "initialize_sessions_state",
          [context](SessionsState state) { return initialize_sessions_state(context, std::move(state)); },
          arg<SessionsState>("state")),
      task(
          "select_active_session",
          [context](Text session_id) { return select_active_session(context, std::move(session_id)); },
          arg<Text>("sessionId")),
  };
}

}  // namespace kestro::storage
