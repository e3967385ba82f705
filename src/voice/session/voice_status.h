// Changing and publishing the Listen status. Every writer changes the status in a job of the
// store's sequence, which copies it, and publishes the copy with emit_status after the job. An
// update from a background task names its session and is dropped once that session has ended or
// been replaced.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/voice/cloud/lease.h"
#include "src/voice/session/voice_store.h"

namespace kestro::voice {

class SessionTelemetry;

// Breadcrumb recorded when a session's system audio stays silent.
inline constexpr std::string_view kSilentBreadcrumb = "voice.system_audio_silent";

// What the status operations ask of the running application.
struct VoiceContext {
  std::shared_ptr<VoiceStore> store;
  // The per-session diagnostics record; none: not kept.
  std::shared_ptr<SessionTelemetry> telemetry;
  // Sends an event to every window; the framework's error text when it refuses.
  std::function<Status(std::string_view event, const json::Value& payload)> emit;
  // True when the platform configuration loads.
  std::function<bool()> platform_configured;
  const time::Clock* clock = &time::system_clock();
};

// Sets the configured flags (true for a demo session without loading anything, else whether the
// platform configuration loads), the backend "cloud" and transcriptionConfigured.
VoiceStatus refresh_configuration(VoiceStatus status, const VoiceContext& context);

// The live transcript of the intake: nothing with `skip` or while answering (false); otherwise
// the phase "listening", the text, and `error` back to the persistent condition or null (true).
bool update_live_transcript(VoiceStatus& status, bool skip, std::string_view text);

// Feeds the session's diagnostics (for a status with a session id), then sends
// "voice-status-changed" with the status; the framework's error text when it refuses.
Status emit_status(const VoiceContext& context, const VoiceStatus& status);

// The updaters of the session's tasks. Each changes the status only while `session_id` is the
// installed session's and then emits it (an emit error is ignored).
asio::awaitable<void> update_warning(VoiceContext context, std::string session_id,
                                     std::optional<std::string> warning);
asio::awaitable<void> update_capture_status(VoiceContext context, std::string session_id,
                                            std::optional<std::string> capture);
asio::awaitable<void> update_reconnect_error(VoiceContext context, std::string session_id,
                                             std::optional<std::string> connection);
// Sets the phase, the transcript when given, and `error` to the given error, else the capture
// condition, else the connection condition, else null.
asio::awaitable<void> update_status(VoiceContext context, std::string session_id, std::string phase,
                                    std::optional<std::string> transcript, std::optional<std::string> error);
// Matches on the status's session id; emits also when the budget did not change.
asio::awaitable<void> update_credit_budget(VoiceContext context, std::string session_id,
                                           std::optional<CreditBudget> budget);

}  // namespace kestro::voice
