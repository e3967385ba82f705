/*
 * Builds the table of listen commands, tying each name to a body and to the named, typed arguments
 * it takes. Each entry has not_built as its body.
 */
#include "src/voice/voice_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"

namespace kestro::voice {

std::vector<app::Command> commands() {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  // voice_demo_cancel is the one entry made with main_thread. The owner is required by the demo
  // catalog and prepare commands but optional for voice_start.
  return {
      main_thread("voice_demo_cancel", not_built),
      task("voice_demo_catalog", not_built, arg<Uuid>("owner")),
      task("voice_demo_play", not_built, arg<Text>("sessionId")),
      task("voice_demo_prepare", not_built, arg<Uuid>("owner"), arg<Text>("projectId")),
      task("voice_finish_current_answer", not_built),
      task("voice_start", not_built, arg<Text>("projectId"), arg<History>("sessionHistory"),
           optional<Uuid>("owner"), optional<Text>("demoScenarioId")),
      task("voice_status", not_built),
      task("voice_stop", not_built),
  };
}

}  // namespace kestro::voice
