// What the answer coordinator of a listen session asks of the rest of the application: the
// desktop-owned run of cloud actions, the detection and answer contexts of the project, and the
// reading of the model's replies and the performance log of the capture answers.
#pragma once

#include <memory>

#include "src/context/project_context_commands.h"
#include "src/voice/coordinator_host.h"

namespace kestro::app {

std::shared_ptr<voice::AnswerServices> answer_services(context::ContextResources contexts,
                                                       voice::ActionExecutor execute);

}  // namespace kestro::app
