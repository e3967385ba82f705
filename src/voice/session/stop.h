// Every way a Listen session ends. Each ending first takes the session out of the store, so that
// exactly one ending owns it; it raises the session's stop signal, stops the system-audio capture
// and publishes the new status (except at exit, where the status is left alone); only then does
// it close the platform session (end_cloud), which retries for up to 120 s, so user-facing
// endings run it in the background or after the status is already visible. An end that is not
// confirmed leaves the recovery marker on disk, and the next start closes that session.
//
// The stop and the finish with a reason take the session, stop its capture and publish the status
// in one job of the store's sequence, so no start installs a session between those steps; the
// platform end runs after the job.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/task.h"
#include "base/core/result.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/session/voice_store.h"

namespace kestro::voice {

inline constexpr std::string_view kPhaseEnded = "ended";
inline constexpr std::string_view kStopReasonSilence = "silence";
inline constexpr std::string_view kBillingUpdated = "billing-updated";
inline constexpr std::string_view kEndUnconfirmedBreadcrumb = "voice.end_unconfirmed";
// Followed by the error code.
inline constexpr std::string_view kEndUnconfirmedLine =
    "Listen end is not confirmed; the recovery marker closes the session on the next start: ";
inline constexpr std::chrono::seconds kSignOutEndBudget{4};

// What stop_session leaves: the status it published (or the emission's error text) and the
// session it took, if one was active.
struct StopResult {
  Result<VoiceStatus> status;
  std::optional<VoiceSession> session;
};

// Stops a capture stream on a blocking worker and waits for it; nothing without a stream.
template <class Stream>
asio::awaitable<void> stop_capture(std::shared_ptr<Stream> stream) {
  if (!stream) co_return;
  auto job = [stream] { std::move(*stream).stop(); };
  auto stopping = async::run_blocking(job);
  (void)co_await std::move(stopping);
}

// Interrupts a start in progress, takes and stops the session, and publishes the idle status.
asio::awaitable<StopResult> stop_session(ListenContext context);

// The command's body: stop_session, then the platform end of the taken session in the
// background. The idle status, or the emission's error text (the session is ended all the same).
asio::awaitable<Result<VoiceStatus>> voice_stop(ListenContext context);

// Closes the session's telemetry and start-up records and, for an admitted session, its platform
// session; reports an unconfirmed end on standard error and as a breadcrumb, and tells the
// windows "billing-updated" after every end attempt. `skip_fence` (sign-out only): the end
// request does not wait for the account gate.
asio::awaitable<void> end_cloud_fenced(ListenContext context, VoiceSession session, bool skip_fence);
asio::awaitable<void> end_cloud(ListenContext context, VoiceSession session);

// Ends the session `session_id` with the error status (emitted before and after the platform
// end, which runs in the calling task); nothing when another session or none is active.
asio::awaitable<void> finish_with_error(ListenContext context, std::string session_id, std::string error);

// Ends the session `session_id` with the idle status and `reason` as its stop reason; the platform
// end runs in the calling task. Nothing when another session or none is active.
asio::awaitable<void> finish_session_with_reason(ListenContext context, std::string session_id,
                                                 std::optional<std::string> reason);

// Runs `work` within `limit`: whether it finished in time (else it is cancelled where it stands).
asio::awaitable<bool> end_within(std::chrono::nanoseconds limit, asio::awaitable<void> work);
asio::awaitable<bool> end_for_sign_out(asio::awaitable<void> work);

// Sign-out's listen step: stop_session; the status error text fails the step. The taken session
// is handed back for the fenceless, bounded end (sign_out_end).
struct SignOutStop {
  Status stopped;
  std::optional<VoiceSession> session;
};
asio::awaitable<SignOutStop> stop_before_sign_out(ListenContext context);
// end_cloud_fenced without the fence, within kSignOutEndBudget.
asio::awaitable<void> sign_out_end(ListenContext context, VoiceSession session);

// At exit: takes the session within 2 s (the status is not touched), raises its stop, stops its
// capture, starts its platform end in the task scope, waits up to 5 s for the speech workers and
// then for the end what is left of 2 s since the session was taken (on the context's clock); an
// unfinished end is left to the task scope.
asio::awaitable<void> stop_for_exit(ListenContext context);

}  // namespace kestro::voice
