/*
 * Computes, changes and publishes the Listen status. A session updater packs its change into a
 * function, has the store apply it for a named session, and emits the copy that comes back; no
 * copy means no event. The `error` field is shared by passing errors and two persistent
 * conditions, capture and connection, so the writers here follow common fallback rules to keep one
 * from hiding another. Publishing feeds the diagnostics first and then sends the JSON form to the
 * windows.
 */
#include "src/voice/session/voice_status.h"

#include <utility>

#include "src/telemetry/reporting.h"
#include "src/voice/session/telemetry.h"

namespace kestro::voice {

namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The rule of a persistent condition C (the other being O): a new value shows in `error`; when C
// clears, `error` falls back to O (or null) only while it still shows C's old value.
void apply_condition(VoiceStatus& status, std::optional<std::string> VoiceStatus::*condition,
                     std::optional<std::string> VoiceStatus::*other, std::optional<std::string> value) {
  // Example: capture "A" is set, then connection "B", so `error` reads "B". Clearing capture
  // leaves "B", because `error` no longer equals "A"; clearing connection then falls back to
  // capture, now null. A passing error "X" matches neither and stays.
  if (value) {
    status.error = value;
  } else if (status.error == status.*condition) {
    status.error = status.*other;
  }
  // Stored last: the comparison above needs the condition's old value.
  status.*condition = std::move(value);
}

// Applies `change` in a job while `session_id` is the installed session's; emits the changed
// status after the job.
asio::awaitable<void> change_session_status(VoiceContext context, std::string session_id, StatusChange change) {
  // The change runs inside the store's job and the emit after it, so a slow or failing event
  // sender does not hold up the sequence.
  auto changing = context.store->change(std::move(session_id), std::move(change));
  std::optional<VoiceStatus> changed = co_await std::move(changing);
  if (changed) (void)emit_status(context, *changed);
}

// The credit budget of the status of `session_id`: matched on the status's own session id.
auto budget_job(std::shared_ptr<VoiceStore> store, std::string session_id, std::optional<CreditBudget> budget) {
  // Mutable so that the budget can be moved out, which makes the job good for one run only.
  return [store = std::move(store), session_id = std::move(session_id),
          budget = std::move(budget)]() mutable -> std::optional<VoiceStatus> {
    return store->sessions().set_credit_budget(session_id, std::move(budget));
  };
}

}  // namespace

// Absent values are written as null, so the keys are the same for any status. The capture and
// connection conditions are not written themselves; windows see them only through `error`.
json::Value to_json(const VoiceStatus& status, const time::Clock& clock) {
  json::Value out = json::Value::object();
  out["active"] = status.active;
  out["aiConfigured"] = status.ai_configured;
  out["cloudConfigured"] = status.cloud_configured;
  out["error"] = text_or_null(status.error);
  out["stopReason"] = text_or_null(status.stop_reason);
  out["warning"] = text_or_null(status.warning);
  out["creditBudget"] = status.credit_budget ? json::to_value(*status.credit_budget) : json::Value(nullptr);
  out["listenLimit"] = deadline_json(status.listen_limit, clock);
  out["phase"] = status.phase;
  out["sessionId"] = text_or_null(status.session_id);
  out["transcript"] = status.transcript;
  out["transcriptionBackend"] = status.transcription_backend;
  out["transcriptionConfigured"] = status.transcription_configured;
  out["demoScenarioId"] = text_or_null(status.demo_scenario_id);
  return out;
}

VoiceStatus refresh_configuration(VoiceStatus status, const VoiceContext& context) {
  // The demo test comes first, so a demo session does not call platform_configured. Without that
  // callback, a session that is not a demo counts as not configured.
  const bool configured =
      status.demo_scenario_id.has_value() || (context.platform_configured && context.platform_configured());
  status.ai_configured = configured;
  status.cloud_configured = configured;
  status.transcription_backend = kTranscriptionBackend;
  status.transcription_configured = true;
  return status;
}

bool update_live_transcript(VoiceStatus& status, bool skip, std::string_view text) {
  // Returns before touching a field, so late speech cannot overwrite the phase or transcript of an
  // answer in progress.
  if (skip || status.phase == kPhaseAnswering) return false;
  status.phase = kPhaseListening;
  status.transcript = text;
  // New text drops a passing error but not a lasting condition: with error "X", no capture
  // condition and connection "B", `error` becomes "B". Capture wins when both are set.
  status.error = status.capture_status ? status.capture_status : status.connection_status;
  return true;
}

Status emit_status(const VoiceContext& context, const VoiceStatus& status) {
  // Diagnostics are fed before the sender is looked at, so they are updated even when no sender is
  // set or the send fails.
  if (status.session_id && context.telemetry) {
    context.telemetry->update(*status.session_id, status.phase, status.error, false);
  }
  if (!context.emit) return {};
  return context.emit(kVoiceStatusChanged, to_json(status, *context.clock));
}

asio::awaitable<void> update_warning(VoiceContext context, std::string session_id,
                                     std::optional<std::string> warning) {
  // Recorded before the session check, so a warning for a session already replaced still leaves a
  // breadcrumb. It also has to precede the moves of `warning` and `session_id` below.
  if (warning) telemetry::record(kSilentBreadcrumb, json::Value{{"sessionId", session_id}});
  StatusChange change = [warning = std::move(warning)](VoiceStatus& status) {
    status.warning = warning;
    return true;
  };
  auto updating = change_session_status(std::move(context), std::move(session_id), std::move(change));
  co_await std::move(updating);
}

asio::awaitable<void> update_capture_status(VoiceContext context, std::string session_id,
                                            std::optional<std::string> capture) {
  StatusChange change = [capture = std::move(capture)](VoiceStatus& status) {
    apply_condition(status, &VoiceStatus::capture_status, &VoiceStatus::connection_status, capture);
    return true;
  };
  auto updating = change_session_status(std::move(context), std::move(session_id), std::move(change));
  co_await std::move(updating);
}

// The mirror of update_capture_status, with the two conditions swapped: clearing the connection
// condition can bring a capture condition back into `error`.
asio::awaitable<void> update_reconnect_error(VoiceContext context, std::string session_id,
                                             std::optional<std::string> connection) {
  StatusChange change = [connection = std::move(connection)](VoiceStatus& status) {
    apply_condition(status, &VoiceStatus::connection_status, &VoiceStatus::capture_status, connection);
    return true;
  };
  auto updating = change_session_status(std::move(context), std::move(session_id), std::move(change));
  co_await std::move(updating);
}

asio::awaitable<void> update_status(VoiceContext context, std::string session_id, std::string phase,
                                    std::optional<std::string> transcript, std::optional<std::string> error) {
  StatusChange change = [phase = std::move(phase), transcript = std::move(transcript),
                   error = std::move(error)](VoiceStatus& status) {
    // The old phase is not checked, so this can take a status out of answering, which
    // update_live_transcript refuses to do.
    status.phase = phase;
    if (transcript) status.transcript = *transcript;
    // With capture "C" set, a given error "X" shows "X", and a call without an error shows "C"
    // again. The conditions themselves stay untouched.
    status.error = error ? error : status.capture_status ? status.capture_status : status.connection_status;
    return true;
  };
  auto updating = change_session_status(std::move(context), std::move(session_id), std::move(change));
  co_await std::move(updating);
}

asio::awaitable<void> update_credit_budget(VoiceContext context, std::string session_id,
                                           std::optional<CreditBudget> budget) {
  // Goes through its own job rather than change_session_status, because the budget is matched on
  // the status's session id, not on the installed session.
  auto job = budget_job(context.store, std::move(session_id), std::move(budget));
  auto changing = context.store->sequence().run(std::move(job));
  Result<std::optional<VoiceStatus>> changed = co_await std::move(changing);
  // Two layers to pass: the Result tells whether the job ran, the optional inside it whether there
  // is a status to emit.
  if (changed.ok() && *changed) (void)emit_status(context, **changed);
}

}  // namespace kestro::voice
