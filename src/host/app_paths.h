// Where the application keeps its files on this machine, resolved once at start-up and handed to
// every subsystem in its context (nothing below the shell reads the environment for paths).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::host {

struct AppPaths {
  // The application identifier, which names the folders.
  std::string identifier;
  // $XDG_DATA_HOME/<identifier>: settings, sessions, projects.
  std::filesystem::path data_directory;
  // $XDG_CACHE_HOME/<identifier>: the downloaded update.
  std::filesystem::path cache_directory;
};

// Reads an environment variable (nullptr: unset). The application passes the process's own
// (std::getenv); tests pass a table, so that no test changes the environment of a running process.
using Environment = std::function<const char*(const char*)>;

// Both folders for `identifier`; fails as app_data_directory or app_cache_directory does.
Result<AppPaths> resolve_app_paths(std::string_view identifier, const Environment& environment);

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME is unset or not
// absolute. Fails when neither XDG_DATA_HOME nor HOME gives an absolute folder.
Result<std::filesystem::path> app_data_directory(std::string_view identifier, const Environment& environment);

// $XDG_CACHE_HOME/<identifier>, or ~/.cache/<identifier> when XDG_CACHE_HOME is unset or not
// absolute. Fails when neither XDG_CACHE_HOME nor HOME gives an absolute folder.
Result<std::filesystem::path> app_cache_directory(std::string_view identifier, const Environment& environment);

}  // namespace kestro::host
