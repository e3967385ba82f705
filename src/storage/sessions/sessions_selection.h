// The selected session, kept in a small file of its own, `sessions-selection.json`, so that
// switching sessions never rewrites the sessions document. The file holds one JSON value: the
// quoted id of the selected session or `null`, without a line break.
#pragma once

#include <optional>
#include <string>

#include "base/core/result.h"
#include "src/storage/local_storage.h"

namespace kestro::storage::sessions_selection {

// The file's name in the application data directory.
inline constexpr const char* kFileName = "sessions-selection.json";

// The selected id in `directory`'s selection file; none for a missing file or `null`. Another
// read error, or content that is neither a JSON text nor null, gives an error text.
Result<std::optional<std::string>> load(const Path& directory);

// Records `id` (or none) as the selection. Nothing is written when the file already holds that
// value; otherwise (another value, or an unreadable file) it is replaced.
Status save(const Path& directory, const std::optional<std::string>& id);

}  // namespace kestro::storage::sessions_selection
