// What the add-ons need to know about this process: its arguments, its working folder, and the
// private folder under the user's runtime directory where sockets and other per-session files go.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace kestro::framework::addons {

// The arguments this process was started with, argv[0] first, byte for byte.
Result<std::vector<std::string>> own_arguments();

// The current working folder ("" when it cannot be told, for example when it was removed).
std::string current_directory();

// Makes sure `dir` is a folder of the current user that nobody else can enter: created with mode
// 0700 when missing; an existing one must be a real folder (not a link) owned by this user without
// group or other permissions.
Status ensure_private_dir(const std::filesystem::path& dir);

// $XDG_RUNTIME_DIR/<identifier>, made private with ensure_private_dir.
Result<std::filesystem::path> private_runtime_dir(std::string_view identifier);

}  // namespace kestro::framework::addons
