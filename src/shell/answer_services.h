// What the answer coordinator of a listen session asks of the rest of the application: the
// desktop-owned run of cloud actions, the detection and answer contexts of the project, and the
// reading of the model's replies and the performance log of the capture answers.
#pragma once

#include <memory>

#include "src/autopilot/material_cache.h"
#include "src/autopilot/performance_log.h"
#include "src/context/project_context_commands.h"
#include "src/voice/coordinator_host.h"

namespace kestro::app {

// The documents come through `materials`, the events go to `record`.
std::shared_ptr<voice::AnswerServices> answer_services(context::ContextResources contexts,
                                                       voice::ActionExecutor execute,
                                                       std::shared_ptr<autopilot::MaterialCache> materials,
                                                       autopilot::PerformanceSink record);

// The answer context a demo is prepared with: the project's effective context, no question and no
// earlier turns, the demo material where the project has none of its own; "Could not prepare the
// answer context" when it cannot be built.
asio::awaitable<Result<std::string>> demo_answer_context(context::ContextResources contexts, std::string project_id,
                                                         std::shared_ptr<autopilot::MaterialCache> materials);

}  // namespace kestro::app
