// The recovery marker: <data>/cloud-actions/<account>/listen-session.json names the platform
// session this account opened and has not yet seen ended, so that a session left open by a crash,
// a quit or a lost end is closed before the next one starts.
//
// Admission writes it before it opens a session and ends what it names first
// (recover_pending_session); a confirmed end removes it, and only the marker of the session that
// was ended. The Listen store's start turn keeps the two apart: admission holds it for the whole
// opening, and every end that can clear the marker runs in it (finalize).
//
// The file functions do their file work directly: the marker is one small file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/cloud/recovery_marker.h"

namespace kestro::voice {

inline constexpr std::string_view kListenRecoveryStorageError = "LISTEN_RECOVERY_STORAGE_ERROR";
// Reported (never shown) when what lay at the marker path was set aside, followed by what it was.
inline constexpr std::string_view kRecoveryMarkerSetAside = "The Listen recovery marker was set aside: ";
inline constexpr std::string_view kMarkerNotRecord = "it does not hold a Listen session record";
inline constexpr std::string_view kMarkerIsLink = "it is a symbolic link";
inline constexpr std::string_view kMarkerIsFolder = "it is a folder";
inline constexpr std::string_view kMarkerNotRegular = "it is not a regular file";
inline constexpr std::string_view kMarkerTooLarge = "it is larger than 64 KiB";
inline constexpr std::string_view kMarkerFileName = "listen-session.json";
inline constexpr std::string_view kCloudActionsFolder = "cloud-actions";

namespace session_recovery {

std::filesystem::path path(const std::filesystem::path& data_directory, const codec::Uuid& account);

// The marker, none when there is no file; LISTEN_RECOVERY_STORAGE_ERROR for any other read failure
// and for a file that does not read as a PendingSession (the file stays).
Result<std::optional<PendingSession>> read(const std::filesystem::path& marker);
// Writes the marker atomically, pretty, through the size-limited writer.
Status save(const std::filesystem::path& marker, const PendingSession& pending);
// Removes the marker when it names `session_id`; a marker of another session stays.
Status clear(const std::filesystem::path& marker, const codec::Uuid& session_id);

// Whether the platform's refusal `code` says it holds no such session open (a refused open, or a
// session it will not keep open any more): then the marker only has to go.
bool no_longer_open(std::string_view code);

// Runs `operation` to its end in `store`'s start turn (none: without one).
asio::awaitable<Status> finalize(std::shared_ptr<VoiceStore> store, std::function<asio::awaitable<Status>()> operation);

}  // namespace session_recovery

// Ends the session the marker names, one attempt per request: the open request repeated with the
// marker's id gives its lease; a session the platform no longer holds open, or one already
// ended, only loses its marker; a listening one is ended with the next control number first.
// Anything at the marker path that is not the record (a truncated or empty file, a file over
// 64 KiB, a symbolic link, a folder, a named pipe) is renamed aside as
// "listen-session.json.corrupt-<ms>" and reported with what it was, and recovery succeeds.
asio::awaitable<Status> recover_pending_session(CloudContext context, std::filesystem::path marker,
                                                codec::Uuid account);

}  // namespace kestro::voice
