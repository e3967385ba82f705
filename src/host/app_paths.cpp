/*
 * Builds the application's data and cache folder paths from the environment lookup it is given.
 * Each folder comes from its own XDG variable if that holds an absolute path, and otherwise from a
 * fixed place under HOME. The paths are only put together here: nothing is created on disk or
 * checked there.
 */
#include "src/host/app_paths.h"

#include <optional>

namespace kestro::host {
namespace {

// An environment variable holding an absolute path, as the XDG rules require.
std::optional<std::filesystem::path> absolute_env(const Environment& environment, const char* name) {
  const char* value = environment(name);
  // An empty value counts as unset too, since its first character is the terminator and not '/'. A
  // relative XDG_DATA_HOME such as "data" therefore falls through to HOME.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

Result<std::filesystem::path> app_data_directory(std::string_view identifier, const Environment& environment) {
  if (auto data_home = absolute_env(environment, "XDG_DATA_HOME")) return *data_home / identifier;
  if (auto home = absolute_env(environment, "HOME")) return *home / ".local" / "share" / identifier;
  return Err("Could not resolve the application data directory: HOME is not set");
}

Result<AppPaths> resolve_app_paths(std::string_view identifier, const Environment& environment) {
  AppPaths paths;
  paths.identifier = std::string(identifier);
  paths.data_directory = KESTRO_TRY(app_data_directory(identifier, environment));
  paths.cache_directory = KESTRO_TRY(app_cache_directory(identifier, environment));
  return paths;
}

Result<std::filesystem::path> app_cache_directory(std::string_view identifier, const Environment& environment) {
  if (auto cache_home = absolute_env(environment, "XDG_CACHE_HOME")) return *cache_home / identifier;
  if (auto home = absolute_env(environment, "HOME")) return *home / ".cache" / identifier;
  return Err("Could not resolve the application cache directory: HOME is not set");
}

}  // namespace kestro::host
