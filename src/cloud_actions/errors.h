// Error codes of the cloud actions, as the front end and the platform know them. Callers compare
// codes, never texts.
#pragma once

#include <string_view>

#include "src/account/errors.h"

namespace kestro::cloud_actions {

// A request that may not be sent (nothing was sent).
inline constexpr std::string_view kInvalidBody = "INVALID_BODY";
// A platform reply that is unreadable or inconsistent with the action asked about.
inline constexpr std::string_view kInvalidPlatformResponse = platform::kInvalidPlatformResponse;
// The platform's code for an action it does not know (then asked to recover it).
inline constexpr std::string_view kActionNotFound = "ACTION_NOT_FOUND";
// The platform's code on a completed action whose result it no longer keeps.
inline constexpr std::string_view kResultExpired = "RESULT_EXPIRED";

// The running-action store.
inline constexpr std::string_view kActionAlreadyRunning = "ACTION_ALREADY_RUNNING";
inline constexpr std::string_view kActionQueueFull = "ACTION_QUEUE_FULL";
// An operation of the store failed while it held the store's lock: the store is no longer used.
inline constexpr std::string_view kActionStateUnavailable = "ACTION_STATE_UNAVAILABLE";
inline constexpr std::string_view kAccountChanged = platform::kAccountChanged;
inline constexpr std::string_view kAuthRequired = platform::kAuthRequired;
// A running action outlived the time the platform keeps it: its outcome is still open.
inline constexpr std::string_view kCloudActionPending = "CLOUD_ACTION_PENDING";
// What a request cut by its time limit answers, as the transport does.
inline constexpr std::string_view kNetworkUnavailable = platform::kNetworkUnavailable;

// Execution.
// The action was cancelled before the platform admitted it, or nobody receives its progress.
inline constexpr std::string_view kActionCancelled = "ACTION_CANCELLED";
// Admission refusals, retried for a while.
inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kActionSlotBusy = "ACTION_SLOT_BUSY";
// An event stream that breaks the grammar of action events, or is unreadable.
inline constexpr std::string_view kInvalidPlatformStream = "INVALID_PLATFORM_STREAM";

// Saved results: every file-system failure other than a missing file.
inline constexpr std::string_view kActionStorageUnavailable = "ACTION_STORAGE_UNAVAILABLE";
// A request whose transcript selection would hold more turns than a request carries.
inline constexpr std::string_view kInputTooLarge = "INPUT_TOO_LARGE";
// A live answer refers to a question detection whose result is not saved here.
inline constexpr std::string_view kQuestionNotAvailable = "QUESTION_NOT_AVAILABLE";
// A saved result that does not hold what its action promises.
inline constexpr std::string_view kInvalidAiResult = "INVALID_AI_RESULT";

}  // namespace kestro::cloud_actions
