// Fixed texts of the sessions store: the errors its operations return and the lines it writes to
// standard error. The front end and the tests compare them byte for byte.
#pragma once

#include <string_view>

namespace kestro::storage {

// The stored document (checkpoint and journal).
inline constexpr std::string_view kInvalidSessions = "Invalid sessions";
inline constexpr std::string_view kInvalidSessionId = "Invalid session id";
inline constexpr std::string_view kJournalDamaged =
    "Sessions journal has a damaged record; later records are ignored";
inline constexpr std::string_view kDroppingDamagedRecords =
    "Dropping damaged sessions journal records";
inline constexpr std::string_view kJournalUnusable =
    "Sessions journal is not a regular file of a size this store writes; it is ignored and "
    "replaced at the next save";

// Reading and writing the document.
inline constexpr std::string_view kMissingSessionsState = "Missing sessions state";
inline constexpr std::string_view kSessionsNoParentDirectory =
    "Sessions storage has no parent directory";
inline constexpr std::string_view kSessionsPathNoParentDirectory =
    "Kestro sessions path has no parent directory";
inline constexpr std::string_view kProjectsPathNoParentDirectory =
    "Kestro projects path has no parent directory";
inline constexpr std::string_view kAccountDeleted = "ACCOUNT_DELETED";
inline constexpr std::string_view kUnreadableSelection =
    "Ignoring the unreadable session selection: ";

// Recording scopes of Listen captures.
inline constexpr std::string_view kMissingAudioTimestamp = "Missing audio session timestamp";
inline constexpr std::string_view kInvalidAudioTimestamp = "Invalid audio session timestamp";

// Applying mutation batches and merging updates.
inline constexpr std::string_view kSessionsNotInitialized = "Sessions storage is not initialized";
inline constexpr std::string_view kStaleUpdateIgnored =
    "Ignoring a stale session update with invalid capture offsets";

// Selection and the clean-up of deleted sessions.
inline constexpr std::string_view kUnknownSession = "Unknown session";
inline constexpr std::string_view kCleanupDeferred = "Session cleanup deferred: ";

// Events.
inline constexpr std::string_view kSessionsChangedEvent = "sessions-changed";
inline constexpr std::string_view kSessionsSelectedEvent = "sessions-selected";
inline constexpr std::string_view kSessionsMutatedEvent = "sessions-mutated";

}  // namespace kestro::storage
