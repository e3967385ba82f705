// What this computer keeps for an account is deleted once the platform has deleted the account:
// its sessions in the sessions document, its local transcripts (transcripts/<uuid>) and its
// folder of pending cloud-action markers (cloud-actions/<uuid>), all in the application data
// directory. Everything else stays.
//
// The sessions go first, through the sessions store (storage::remove_account_sessions_blocking),
// whose first step writes the account's deleted-account marker, which nothing ever removes: from
// then on the sessions store refuses to write any document that still holds a session of that
// account (ACCOUNT_DELETED), so a copy a window still holds can never be written back. Every later
// step is safe to repeat, and account deletion repeats the whole clean-up until one run succeeds.
//
// The account folders are deleted only when every name on the way to them, below the data
// directory, is a plain folder name and no symbolic link: a link planted there could otherwise
// turn the deletion onto files outside the application's data.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::platform {

inline constexpr std::string_view kLocalDeleteFailed = "LOCAL_DELETE_FAILED";
inline constexpr std::string_view kInvalidDeletePath = "INVALID_DELETE_PATH";
inline constexpr std::string_view kDeleteFailed = "DELETE_FAILED";

// Called after each step of the clean-up (those of the sessions store, "marker", "document" and
// "known_ids", then "transcripts" and "cloud-actions"); a test ends the process there to see what
// an interruption leaves behind.
using CleanupSteps = std::function<void(std::string_view step)>;

// clear_local: the whole clean-up, the account's sessions (one job of the sessions store's
// sequence), then its transcripts folder and its cloud-action folder. `sessions` is none when the
// data directory cannot be resolved. Blocking: call it on a blocking worker. kLocalDeleteFailed,
// kInvalidDeletePath or kDeleteFailed; the steps done before a failure stay done.
Status clear_local(const std::optional<storage::SessionsContext>& sessions, const codec::Uuid& owner,
                   const CleanupSteps& steps = {});

// Deletes the folder `data_directory`/`name`/`owner` with everything in it, after checking that
// it lies below the data directory and that neither `name` nor the folder is a symbolic link. A
// folder that does not exist is left as it is.
Status delete_account_folder(const storage::Path& data_directory, std::string_view name, const codec::Uuid& owner);

}  // namespace kestro::platform
