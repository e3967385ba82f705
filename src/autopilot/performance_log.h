// The performance log of screen capture answers, names::kPerformanceLogFile ("ai-performance.jsonl")
// in the application data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/core/result.h"

namespace kestro::autopilot {

// Called by setup: fixes the log's path in `data_directory` (the first value stays) and makes sure
// the directory exists; the system's error text when it cannot be created. The log's events
// arrive with screen capture answers.
Status initialize_performance_telemetry(const std::filesystem::path& data_directory);

// The log's path, once set.
std::optional<std::filesystem::path> performance_log_path();

}  // namespace kestro::autopilot
