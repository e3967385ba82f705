// Where the application keeps its files on this machine.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/core/result.h"

namespace kestro::app {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME is unset or not
// absolute. Fails when neither XDG_DATA_HOME nor HOME gives an absolute folder.
Result<std::filesystem::path> app_data_directory(std::string_view identifier);

// $XDG_CACHE_HOME/<identifier>, or ~/.cache/<identifier> when XDG_CACHE_HOME is unset or not
// absolute. Fails when neither XDG_CACHE_HOME nor HOME gives an absolute folder.
Result<std::filesystem::path> app_cache_directory(std::string_view identifier);

}  // namespace kestro::app
