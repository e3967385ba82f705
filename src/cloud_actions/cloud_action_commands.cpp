#include "src/cloud_actions/cloud_action_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"

namespace kestro::cloud_actions {

std::vector<app::Command> commands() {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("cloud_action_cancel", not_built, arg<Uuid>("id"), arg<Uuid>("owner")),
      task("cloud_action_get", not_built, arg<Uuid>("id"), arg<Uuid>("owner")),
      task("cloud_action_start", not_built, arg<Pending<"ActionRequest">>("request"), arg<Uuid>("owner"),
           channel("onProgress")),
      task("cloud_voice_acknowledge", not_built, arg<Uuid>("owner"), arg<Uuid>("id")),
      task("cloud_voice_pending", not_built, arg<Uuid>("owner")),
  };
}

}  // namespace kestro::cloud_actions
