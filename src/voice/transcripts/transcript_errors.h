// Fixed texts of the local transcript store (writing, reading and deleting transcripts).
#pragma once

#include <string_view>

namespace kestro::voice::transcript_errors {

// Every file-system failure is this prefix followed by the system's error text.
inline constexpr std::string_view kStoragePrefix = "Could not save or read the local transcript: ";

// Writing.
inline constexpr std::string_view kInvalidProjectId = "Invalid transcript project identifier";
inline constexpr std::string_view kInvalidDirectory = "Invalid transcript directory";
inline constexpr std::string_view kInvalidTurn = "Invalid local transcript turn";
inline constexpr std::string_view kEncodeFailed = "Could not encode the local transcript";
inline constexpr std::string_view kFileFull =
    "This local transcript has reached its storage limit; start a new Listen session";
inline constexpr std::string_view kLibraryFull = "LOCAL_TRANSCRIPT_STORAGE_FULL";
inline constexpr std::string_view kSizeOverflow = "Transcript storage size overflow";
// A write whose caller went away before its outcome was known: where the file ends is unknown.
inline constexpr std::string_view kWriteInterrupted = "A local transcript write was interrupted";

// Reading.
inline constexpr std::string_view kMissingHeaderLine = "Missing local transcript header";
inline constexpr std::string_view kTooLarge = "Local transcript is too large";
inline constexpr std::string_view kIncompleteHeader = "Incomplete local transcript header";
inline constexpr std::string_view kMissingHeader = "Missing transcript header";
inline constexpr std::string_view kInvalidHeader = "Invalid local transcript header";
inline constexpr std::string_view kOwnershipMismatch = "Local transcript ownership mismatch";
inline constexpr std::string_view kCorrupt = "Corrupt local transcript";
inline constexpr std::string_view kInvalidSequence = "Invalid local transcript sequence";
inline constexpr std::string_view kCommittedMissing = "Committed transcript record is missing";

// Deleting.
inline constexpr std::string_view kUnreadableHeader = "Invalid transcript header";
inline constexpr std::string_view kListenBusy = "Listen is busy; try deleting again";
inline constexpr std::string_view kStorageBusy = "Transcript storage is busy; try deleting again";
inline constexpr std::string_view kStopListenFirst = "Stop Listen before deleting the session";

}  // namespace kestro::voice::transcript_errors
