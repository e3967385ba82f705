/*
 * Carries a Listen session through its ending by stop command, failure, finish with a reason,
 * sign-out or exit. The steps on the store run as jobs of its sequence, and a job hands the taken
 * session back by value, so the coroutine that receives it owns the rest of the ending.
 * end_cloud_fenced closes telemetry and start-up timing and then the platform session. Exit takes
 * the session through take_for_stop instead and leaves the order of its steps to exit_in_order,
 * which drives SessionExit.
 */
#include "src/voice/session/stop.h"

#include <iostream>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/time.h"
#include "src/telemetry/reporting.h"
#include "src/voice/audio/audio_stream.h"
#include "src/voice/session/exit.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/session/telemetry.h"

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

void print_error_line(const ListenContext& context, std::string_view line) {
  if (context.print_line) {
    context.print_line(line);
  } else {
    std::cerr << line << '\n';
  }
}

void final_telemetry(const ListenContext& context, const std::string& session_id, std::string_view phase,
                     const std::optional<std::string>& error) {
  if (context.cloud.voice.telemetry) context.cloud.voice.telemetry->update(session_id, phase, error, true);
}

VoiceStatus idle_status(const ListenContext& context) {
  return refresh_configuration(VoiceStatus::idle(), context.cloud.voice);
}

// What the failed session leaves on screen: its transcript and demo scenario, the error.
VoiceStatus error_status(const ListenContext& context, const VoiceStatus& current, std::string error) {
  const bool configured = context.cloud.voice.platform_configured && context.cloud.voice.platform_configured();
  VoiceStatus status;
  status.phase = kPhaseError;
  status.error = std::move(error);
  status.transcript = current.transcript;
  status.demo_scenario_id = current.demo_scenario_id;
  status.ai_configured = configured;
  status.cloud_configured = configured;
  return status;
}

// Stops a capture where it is (on the sequence, or at exit on the main thread).
void stop_now(std::shared_ptr<SystemAudioStream> stream) {
  if (stream) std::move(*stream).stop();
}

// The steps of stop_session after the announcement, as one job: the session taken, its stop raised
// and its capture stopped, the idle status stored and published.
StopResult stop_on_sequence(const ListenContext& context) {
  VoiceStatus idle = idle_status(context);
  std::optional<VoiceSession> session = context.store().sessions().stop_any(idle);
  Status emitted = emit_status(context.cloud.voice, idle);
  // A failed emission changes only the status half of the result: the session is already taken and
  // goes back to the caller, who still has to end it.
  return StopResult{emitted.ok() ? Result<VoiceStatus>(std::move(idle)) : Err(std::move(emitted).error()),
                    std::move(session)};
}

auto stop_job(ListenContext context) {
  return [context = std::move(context)] { return stop_on_sequence(context); };
}

// finish_with_error's first steps, as one job: the session of `session_id` taken with its final
// telemetry, the error status stored. None when another session or none is installed.
auto fail_job(ListenContext context, std::string session_id, std::string error) {
  return [context = std::move(context), session_id = std::move(session_id),
          error = std::move(error)]() mutable -> std::optional<VoiceSession> {
    // The callback passes a copy of `error`, because the telemetry line after it still needs the
    // text.
    std::optional<VoiceSession> session = context.store().sessions().take_failed(
        session_id, [&](const VoiceStatus& current) { return error_status(context, current, error); });
    // Once this final update is written, the telemetry entry is gone, so the "ended" update that
    // end_cloud sends later finds nothing and the record keeps the phase "error".
    if (session) final_telemetry(context, session_id, kPhaseError, error);
    return session;
  };
}

// finish_session_with_reason's steps up to the platform end, as one job: the session of
// `session_id` taken, `idle` stored, the session's stop raised and its capture stopped, the status
// published.
auto reason_job(ListenContext context, std::string session_id, VoiceStatus idle) {
  return [context = std::move(context), session_id = std::move(session_id),
          idle = std::move(idle)]() mutable -> std::optional<VoiceSession> {
    VoiceStatus shown = idle;
    std::optional<VoiceSession> session = context.store().sessions().stop(session_id, std::move(idle));
    // Without a taken session the windows are told nothing: the status shown then belongs to
    // another session or to none.
    if (session) (void)emit_status(context.cloud.voice, shown);
    return session;
  };
}

// The end task of the exit path: tells `done` when the end is over.
asio::awaitable<void> end_and_tell(ListenContext context, VoiceSession session, async::OneshotSender<bool> done) {
  auto ending = end_cloud(std::move(context), std::move(session));
  co_await std::move(ending);
  (void)done.send(true);
}

asio::awaitable<void> received(async::OneshotReceiver<bool> done) {
  auto receiving = done.recv();
  (void)co_await std::move(receiving);
}

// The session exit took (none: only the speech workers are waited for), in exit_in_order's steps.
class SessionExit final : public ExitWork {
 public:
  SessionExit(ListenContext context, std::optional<VoiceSession> session)
      : context_(std::move(context)), session_(std::move(session)) {}

  void signal_stop() override {
    if (session_) session_->stop.send_replace(true);
  }
  void stop_system_audio() override {
    // Moving the stream out leaves the session without one, so the session that start_cloud_end
    // passes on no longer holds the capture.
    if (session_) stop_now(std::move(session_->audio));
  }
  // Has to come after signal_stop and stop_system_audio, which do nothing once the session is gone
  // from here.
  void start_cloud_end() override {
    if (!session_) return;
    auto [done, waiting] = async::oneshot<bool>();
    // If the task scope refuses the task, `end_done_` stays empty and cloud_end_finished answers
    // true at once instead of waiting for a signal.
    if (context_.tasks->spawn(end_and_tell(context_, std::move(*session_), std::move(done)))) {
      end_done_.emplace(std::move(waiting));
    }
    session_.reset();
  }
  asio::awaitable<bool> speech_workers_ended(nanoseconds bound) override {
    if (!context_.speech_workers) co_return true;
    auto releasing = context_.speech_workers->released(bound);
    co_return co_await std::move(releasing);
  }
  asio::awaitable<bool> cloud_end_finished(nanoseconds bound) override {
    if (!end_done_) co_return true;
    // The bound cuts off only the wait for the signal. The end itself runs as a separate task in
    // the scope and goes on.
    auto bounded = end_within(bound, received(std::move(*end_done_)));
    co_return co_await std::move(bounded);
  }

 private:
  ListenContext context_;
  std::optional<VoiceSession> session_;
  // Set when the scope accepted the end task. cloud_end_finished moves the receiver out, so it can
  // be waited on once.
  std::optional<async::OneshotReceiver<bool>> end_done_;
};

}  // namespace

asio::awaitable<StopResult> stop_session(ListenContext context) {
  // Announced outside the sequence, before the job is queued, so that a start in progress hears of
  // the stop without waiting for the job's turn.
  context.store().announce_stop();
  async::Sequence& sequence = context.store().sequence();
  auto stopping = sequence.run(stop_job(std::move(context)));
  Result<StopResult> stopped = co_await std::move(stopping);
  if (!stopped.ok()) {
    StopResult closed{Err(std::move(stopped).error()), std::nullopt};
    co_return closed;
  }
  co_return std::move(stopped).value();
}

asio::awaitable<Result<VoiceStatus>> voice_stop(ListenContext context) {
  auto stopping = stop_session(context);
  StopResult stopped = co_await std::move(stopping);
  if (stopped.session) {
    std::shared_ptr<async::TaskScope> tasks = context.tasks;
    // Refused only while the app exits: the session's marker ends it in the cloud at the next start.
    tasks->spawn_unless_closing(end_cloud(std::move(context), std::move(*stopped.session)));
  }
  co_return std::move(stopped.status);
}

asio::awaitable<void> end_cloud_fenced(ListenContext context, VoiceSession session, bool skip_fence) {
  // Recorded before the platform end, so the end time in the record does not include the retries
  // of that end.
  final_telemetry(context, session.id, kPhaseEnded, std::nullopt);
  if (context.startup) context.startup->end(session.id);
  // A session that was never admitted ends here: there is nothing to close on the platform and no
  // "billing-updated" to send.
  if (!session.cloud) co_return;
  auto ending = session.cloud->end(context.cloud, skip_fence);
  Status ended = co_await std::move(ending);
  if (!ended.ok()) {
    const std::string code = std::move(ended).error();
    print_error_line(context, std::string(kEndUnconfirmedLine) + code);
    telemetry::record(kEndUnconfirmedBreadcrumb, json::Value{{"sessionId", session.id}, {"error", code}});
  }
  if (context.cloud.voice.emit) (void)context.cloud.voice.emit(kBillingUpdated, json::Value(nullptr));
}

asio::awaitable<void> end_cloud(ListenContext context, VoiceSession session) {
  return end_cloud_fenced(std::move(context), std::move(session), false);
}

asio::awaitable<void> finish_with_error(ListenContext context, std::string session_id, std::string error) {
  std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  auto failing = store->sequence().run(fail_job(context, std::move(session_id), std::move(error)));
  Result<std::optional<VoiceSession>> taken = co_await std::move(failing);
  if (!taken.ok() || !*taken) co_return;
  VoiceSession session = std::move(**taken);
  session.stop.send_replace(true);
  auto stopping = stop_capture(std::move(session.audio));
  co_await std::move(stopping);
  // What the store holds now is published, not the error status built in the job, so that a
  // session started meanwhile is not painted over.
  auto reading = store->status();
  VoiceStatus before = co_await std::move(reading);
  (void)emit_status(context.cloud.voice, before);
  auto ending = end_cloud(context, std::move(session));
  co_await std::move(ending);
  // Read again, since the platform end may have taken long and a new session may be active by now.
  auto rereading = store->status();
  VoiceStatus after = co_await std::move(rereading);
  (void)emit_status(context.cloud.voice, after);
}

asio::awaitable<void> finish_session_with_reason(ListenContext context, std::string session_id,
                                                 std::optional<std::string> reason) {
  VoiceStatus idle = idle_status(context);
  idle.stop_reason = std::move(reason);
  async::Sequence& sequence = context.store().sequence();
  auto finishing = sequence.run(reason_job(context, std::move(session_id), std::move(idle)));
  Result<std::optional<VoiceSession>> taken = co_await std::move(finishing);
  if (!taken.ok() || !*taken) co_return;
  auto ending = end_cloud(std::move(context), std::move(**taken));
  co_await std::move(ending);
}

asio::awaitable<bool> end_within(nanoseconds limit, asio::awaitable<void> work) {
  // An error from the timeout is the only sign of unfinished work; an end that finished without
  // the platform's confirmation still gives true.
  auto limited = async::timeout(limit, std::move(work));
  auto finished = co_await std::move(limited);
  co_return finished.ok();
}

asio::awaitable<bool> end_for_sign_out(asio::awaitable<void> work) { return end_within(kSignOutEndBudget, std::move(work)); }

asio::awaitable<SignOutStop> stop_before_sign_out(ListenContext context) {
  auto stopping = stop_session(std::move(context));
  StopResult stopped = co_await std::move(stopping);
  // Only success or the error text is kept from the status. A failed status can still come with a
  // session, which has to be ended.
  SignOutStop result{stopped.status.ok() ? Status{} : Status(Err(std::move(stopped.status).error())),
                     std::move(stopped.session)};
  co_return result;
}

asio::awaitable<void> sign_out_end(ListenContext context, VoiceSession session) {
  auto ending = end_cloud_fenced(std::move(context), std::move(session), true);
  // An end that needs 10 s is cancelled after 4 s. Sign-out goes on either way, as the answer is
  // dropped.
  auto bounded = end_for_sign_out(std::move(ending));
  (void)co_await std::move(bounded);
}

asio::awaitable<void> stop_for_exit(ListenContext context) {
  std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  store->announce_stop();
  // The wait for the session has a limit too. When it runs out, or the store gives none, the exit
  // steps still run and only the speech workers are waited for.
  auto taking = async::timeout(kCloudEndExitBudget, store->take_for_stop());
  Result<std::optional<VoiceSession>> taken = co_await std::move(taking);
  std::optional<VoiceSession> session;
  if (taken.ok()) session = std::move(taken).value();
  // Lives in this coroutine's frame, as exit_in_order works on it by reference until the await
  // below is over.
  SessionExit work(context, std::move(session));
  auto exiting = exit_in_order(work, context.clock());
  co_await std::move(exiting);
}

}  // namespace kestro::voice
