// The session commands, as the router takes them:
//
//   initialize_sessions_state   asynchronous: initialize_sessions_state_blocking on the store's sequence
//   select_active_session       asynchronous: select_active_session_blocking on the store's sequence
//   apply_sessions_mutations    asynchronous: apply_sessions_mutations_blocking on the store's sequence,
//                               with the label of the calling window as the writer
//
// A stopped store answers async::errors::kSequenceClosed.
#pragma once

#include <vector>

#include "src/commands/command.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::storage {

std::vector<app::Command> commands(SessionsContext context);

}  // namespace kestro::storage
