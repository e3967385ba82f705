// The screen-capture answer commands, as the router takes them. Bodies of a subsystem that is not built yet answer that the
// command is not available; their parameters are decoded as the real bodies will decode them.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "src/capture_answers/autopilot_context.h"
#include "src/capture_answers/capture_profile.h"
#include "src/commands/command.h"

namespace kestro::capture_answers {

// `autopilot_status`: the status of the profile, loaded (and repaired) on a blocking worker under
// the runtime lock.
asio::awaitable<Result<AutopilotStatus>> autopilot_status(AutopilotContext context);

std::vector<app::Command> commands(AutopilotContext context);

}  // namespace kestro::capture_answers
