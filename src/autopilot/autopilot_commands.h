// The screen-capture answer commands, as the router takes them. Bodies of a subsystem that is not built yet answer that the
// command is not available; their parameters are decoded as the real bodies will decode them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "src/autopilot/analysis_cancellation.h"
#include "src/autopilot/capture_profile.h"
#include "src/commands/command.h"

namespace kestro::autopilot {

// What the capture commands work with; the shell builds it once.
struct AutopilotContext {
  // The application data directory, which holds the profile.
  std::filesystem::path data_directory;
  std::shared_ptr<ProfileRuntime> profile = std::make_shared<ProfileRuntime>();
  std::shared_ptr<RunningAnalysis> analysis = std::make_shared<RunningAnalysis>();
  // Whether the built-in account-platform configuration loads and validates. Blocking.
  std::function<bool()> cloud_configured;
};

// `autopilot_status`: the status of the profile, loaded (and repaired) on a blocking worker under
// the runtime's lock.
asio::awaitable<Result<AutopilotStatus>> autopilot_status(AutopilotContext context);

std::vector<app::Command> commands(AutopilotContext context);

}  // namespace kestro::autopilot
