/*
 * Loads the stored selection as a JSON value and, on saving, compares against it first so that an
 * unchanged selection costs a read and no write.
 */
#include "src/storage/sessions/sessions_selection.h"

#include <cerrno>
#include <utility>

#include "base/core/whole_file.h"
#include "base/json/json.h"
#include "src/storage/notes_storage.h"

namespace kestro::storage::sessions_selection {

Result<std::optional<std::string>> load(const Path& directory) {
  auto bytes = read_whole_file(directory / kFileName);
  if (!bytes.ok()) {
    if (bytes.error().code == ENOENT) return std::optional<std::string>();
    return Err(std::move(bytes).error().message);
  }
  return json::from_text<std::optional<std::string>>(*bytes);
}

Status save(const Path& directory, const std::optional<std::string>& id) {
  // A missing file loads as none, so saving none there creates no file.
  if (auto stored = load(directory); stored.ok() && *stored == id) return {};
  return storage::save(directory / kFileName, json::to_value(id));
}

}  // namespace kestro::storage::sessions_selection
