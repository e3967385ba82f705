#include "src/storage/sessions/session_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"

namespace kestro::storage {

std::vector<app::Command> commands() {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("apply_sessions_mutations", not_built,
           arg<std::vector<Pending<"SessionsMutation">>>("mutations"),
           optional<Pending<"SessionsState">>("initialState"), calling_window),
      task("initialize_sessions_state", not_built, arg<Pending<"SessionsState">>("state")),
      task("select_active_session", not_built, arg<Text>("sessionId")),
  };
}

}  // namespace kestro::storage
