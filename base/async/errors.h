// Error codes produced by the asynchronous runtime. Callers match them exactly.
#pragma once

namespace kestro::async::errors {

// The other end of a channel, watched value or one-shot is gone (or the receiver closed it).
inline constexpr const char* kChannelClosed = "CHANNEL_CLOSED";
// A bounded channel has no free slot for a try_send.
inline constexpr const char* kChannelFull = "CHANNEL_FULL";
// A try_recv found nothing queued while senders remain.
inline constexpr const char* kChannelEmpty = "CHANNEL_EMPTY";
// A time limit (timeout, timed lock acquire, block_on) ran out first.
inline constexpr const char* kTimedOut = "TIMED_OUT";
// A joinable task ended because it was cancelled.
inline constexpr const char* kTaskCancelled = "TASK_CANCELLED";
// A task (or a blocking job) ended with an exception; followed by ": " and its text.
inline constexpr const char* kTaskFailed = "TASK_FAILED";
// join() was called a second time on the same task.
inline constexpr const char* kTaskAlreadyJoined = "TASK_ALREADY_JOINED";
// Work was posted to the main thread before a main executor was installed.
inline constexpr const char* kMainExecutorUnavailable = "MAIN_EXECUTOR_UNAVAILABLE";
// Work was posted to the main thread after its loop had ended, or was still queued when it ended.
inline constexpr const char* kEventLoopClosed = "EVENT_LOOP_CLOSED";
// block_on was called on one of the runtime's own asynchronous workers, where it would deadlock.
inline constexpr const char* kBlockOnWorker = "BLOCK_ON_ASYNC_WORKER";
// A job was handed to a sequence after it was closed.
inline constexpr const char* kSequenceClosed = "SEQUENCE_CLOSED";
// run_sync was called from a job of the same sequence, where it would wait on itself.
inline constexpr const char* kRunSyncOnSequence = "RUN_SYNC_ON_OWN_SEQUENCE";

}  // namespace kestro::async::errors
