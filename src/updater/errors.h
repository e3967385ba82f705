// Fixed texts of self-update: the replies of the update commands, the codes of the archive's
// version check, and the messages of its logs, reports and breadcrumbs. Texts that end in ": " or
// " " are followed by a detail. Callers compare codes (updater::VersionRefusal), never texts.
#pragma once

#include <string_view>

namespace kestro::updater {

// Replies of the update commands.
inline constexpr std::string_view kNoPendingUpdate = "there is no pending update";
inline constexpr std::string_view kAlreadyDownloading = "the pending update is already downloading";
inline constexpr std::string_view kNotDownloaded = "the pending update has not been downloaded";
inline constexpr std::string_view kNotConfigured = "updates are not configured";
inline constexpr std::string_view kInvalidCachePath = "invalid update cache path";
inline constexpr std::string_view kDownloadStalled = "`UPDATE_DOWNLOAD_STALLED`";

// Logged, followed by the path, ": " and the error.
inline constexpr std::string_view kRemoveFailed = "Could not remove the cached update ";
inline constexpr std::string_view kRemoveStaleFailed = "Could not remove the stale cached update ";

// Reports and breadcrumbs: the operation they are reported under, the refused version, and a
// download or an install that goes ahead although the check could not reach the server.
inline constexpr std::string_view kReportOperation = "updater";
inline constexpr std::string_view kVersionRejected = "UPDATE_VERSION_REJECTED";
inline constexpr std::string_view kDownloadWithoutCheck = "updater.download_without_check";
inline constexpr std::string_view kInstallWithoutCheck = "updater.install_without_check";

}  // namespace kestro::updater

namespace kestro::updater::archive_version {

// Texts of the archive's version reader (reported only, as the reason of kVersionUnreadable).
inline constexpr std::string_view kArchivePrefix = "archive: ";
inline constexpr std::string_view kEntryPrefix = "entry: ";
inline constexpr std::string_view kInfoPlistPrefix = "Info.plist: ";
inline constexpr std::string_view kInfoPlistNotFound = "Info.plist not found";
inline constexpr std::string_view kVersionKeyMissing = "CFBundleShortVersionString missing";
inline constexpr std::string_view kUnparsableVersionPrefix = "unparsable version: ";
inline constexpr std::string_view kNotAPropertyList = "not a valid property list";

// Codes of the check: the text of a refused archive (VersionError::message) begins with the code
// of its VersionRefusal; an unreadable version is reported under kVersionUnreadable.
inline constexpr std::string_view kVersionMismatch = "UPDATE_VERSION_MISMATCH";
inline constexpr std::string_view kVersionNotNewer = "UPDATE_VERSION_NOT_NEWER";
inline constexpr std::string_view kVersionUnreadable = "UPDATE_VERSION_UNREADABLE";
inline constexpr std::string_view kVersionAmbiguous = "UPDATE_VERSION_AMBIGUOUS";

}  // namespace kestro::updater::archive_version
