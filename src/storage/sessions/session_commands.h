// The session commands, as the router takes them:
//
//   initialize_sessions_state   asynchronous: initialize_sessions_state_blocking on a blocking worker
//   select_active_session       asynchronous: select_active_session_blocking on a blocking worker
//   apply_sessions_mutations    asynchronous: apply_sessions_mutations_blocking on a blocking worker,
//                               with the label of the calling window as the writer
#pragma once

#include <vector>

#include "src/commands/command.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::storage {

std::vector<app::Command> commands(SessionsContext context);

}  // namespace kestro::storage
