// Pending markers: while an action the desktop runs itself is unsettled, the file
// <data>/cloud-actions/<owner>/<action id>.json (one PendingNativeAction, compact JSON) says so,
// so that its outcome can be taken up again after the window or the process went away. A marker
// carrying `recovery` is a voice answer's, which the front end lists again until it confirms that
// the answer is stored in a session.
//
// Creation is atomic and never replaces a marker; deletion takes a missing file as done; the scan
// only reads. None needs a lock. Every file-system failure is ACTION_STORAGE_UNAVAILABLE.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/cloud_actions/action_records.h"

namespace kestro::cloud_actions::pending {

// <data>/cloud-actions/<owner>: the markers' folder (the results folder lies inside it).
std::filesystem::path folder(const std::filesystem::path& data_directory, const codec::Uuid& owner);
// The marker of action `id` in `folder`.
std::filesystem::path marker_path(const std::filesystem::path& folder, const codec::Uuid& id);

// Writes the marker: false when it was created, true when a file of that name existed (left as it
// was).
Result<bool> create(const std::filesystem::path& path, const PendingNativeAction& marker);

// Deletes the marker; a missing one counts as deleted.
Status remove(const std::filesystem::path& path);

// The valid markers of `owner` in `folder`, in listing order: regular files named
// <uuid>.json whose content is a PendingNativeAction of that owner and id (and, with recovery, a
// listen session). Other entries are left alone, the suspicious ones logged. A missing folder
// holds none.
Result<std::vector<std::pair<std::filesystem::path, PendingNativeAction>>> read(const std::filesystem::path& folder,
                                                                                const codec::Uuid& owner);

}  // namespace kestro::cloud_actions::pending
