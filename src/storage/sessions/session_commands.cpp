#include "src/storage/sessions/session_commands.h"

#include <string>
#include <utility>

#include "base/async/task.h"

namespace kestro::storage {
namespace {

// The blocking jobs are built outside the coroutines: GCC 12 miscompiles a lambda inside a
// coroutine whose init-capture moves a coroutine parameter.
auto initialize_job(SessionsContext context, SessionsState state) {
  return [context = std::move(context), state = std::move(state)] {
    return initialize_sessions_state_blocking(context, state);
  };
}

auto select_job(SessionsContext context, std::string session_id) {
  return [context = std::move(context), session_id = std::move(session_id)] {
    return select_active_session_blocking(context, session_id);
  };
}

asio::awaitable<Result<SessionsState>> initialize_sessions_state(SessionsContext context,
                                                                 SessionsState state) {
  auto initializing = async::run_blocking(initialize_job(std::move(context), std::move(state)));
  co_return co_await std::move(initializing);
}

asio::awaitable<Status> select_active_session(SessionsContext context, std::string session_id) {
  auto selecting = async::run_blocking(select_job(std::move(context), std::move(session_id)));
  co_return co_await std::move(selecting);
}

}  // namespace

std::vector<app::Command> commands(SessionsContext context) {
  using namespace app;
  using namespace app::command_types;
  return {
      task("apply_sessions_mutations", not_built,
           arg<std::vector<Pending<"SessionsMutation">>>("mutations"),
           optional<Pending<"SessionsState">>("initialState"), calling_window),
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
