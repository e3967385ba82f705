/*
 * Ends a listen session for each reason it can end: a stop request, a failure, a finish with a
 * reason, sign-out and program exit. Every route first moves the session out of the store under
 * the runtime lock, which makes that route its sole owner; a later one finds none and has no
 * session to end. The workers are then signalled and the capture stopped, and the platform end,
 * which may be slow, comes after that. Where the operation lock and the runtime lock are both
 * needed, the operation lock is taken first, and this order must be kept to avoid a deadlock.
 */
#include "src/voice/stop.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/time.h"
#include "src/telemetry/reporting.h"
#include "src/voice/audio_stream.h"
#include "src/voice/exit.h"
#include "src/voice/telemetry.h"

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

// How much longer the main thread blocks than the bounded wait it runs.
constexpr std::chrono::seconds kExitBlockMargin{1};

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
  // Without a platform_configured callback the answer is false; the one answer fills both
  // configured fields below.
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

asio::awaitable<VoiceStatus> current_status(std::shared_ptr<VoiceStore> store) {
  auto locking = store->runtime().lock();
  auto runtime = co_await std::move(locking);
  // The copy is made while the lock is held and the lock goes when this coroutine ends, so callers
  // can publish the status without holding it.
  co_return runtime->status;
}

// The end task of the exit path: tells `done` when the end is over.
asio::awaitable<void> end_and_tell(ListenContext context, VoiceSession session, async::OneshotSender<bool> done) {
  auto ending = end_cloud(std::move(context), std::move(session));
  co_await std::move(ending);
  (void)done.send(true);
}

asio::awaitable<void> received(async::OneshotReceiver<bool> done) {
  // The received value is dropped: that recv returned at all is what ends the wait.
  auto receiving = done.recv();
  (void)co_await std::move(receiving);
}

}  // namespace

asio::awaitable<void> stop_audio(std::shared_ptr<AudioSlot> slot) {
  if (!slot) co_return;
  std::shared_ptr<SystemAudioStream> stream = take_audio(*slot);
  auto stopping = stop_capture(std::move(stream));
  co_await std::move(stopping);
}

asio::awaitable<std::optional<VoiceSession>> take_session_for_stop(std::shared_ptr<VoiceStore> store) {
  auto locking = store->runtime().lock();
  auto runtime = co_await std::move(locking);
  std::optional<VoiceSession> taken = std::move(runtime->session);
  // Moving from an optional leaves it engaged around an emptied session. Without the reset, later
  // checks of runtime->session would still find a session installed.
  runtime->session.reset();
  co_return taken;
}

asio::awaitable<StopResult> stop_session(ListenContext context) {
  std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  // Sent before waiting for the operation lock, so that a start in progress hears of the stop
  // without this call having to get the lock first.
  store->start_interrupt().send_replace(std::monostate{});
  auto operating = store->operation_lock().lock();
  // Held until the coroutine returns, so no other holder of this lock can act between taking the
  // session and publishing idle.
  auto operation = co_await std::move(operating);
  auto taking = take_session_for_stop(store);
  std::optional<VoiceSession> session = co_await std::move(taking);
  if (session) {
    // The workers are told first, so they can wind down while the capture is still being stopped.
    session->stop.send_replace(true);
    auto stopping = stop_audio(session->audio);
    co_await std::move(stopping);
  }
  VoiceStatus idle = idle_status(context);
  {
    // The inner scope frees the runtime lock before the status is emitted. The idle status is set
    // even when there was no session, which also clears an error left on screen.
    auto locking = store->runtime().lock();
    auto runtime = co_await std::move(locking);
    runtime->status = idle;
  }
  Status emitted = emit_status(context.cloud.voice, idle);
  // A failed emit turns the status into an error, but the session is handed back all the same, so
  // the caller can still end it on the platform.
  StopResult result{emitted.ok() ? Result<VoiceStatus>(std::move(idle)) : Err(std::move(emitted).error()),
                    std::move(session)};
  co_return result;
}

asio::awaitable<Result<VoiceStatus>> voice_stop(ListenContext context) {
  auto stopping = stop_session(context);
  StopResult stopped = co_await std::move(stopping);
  if (stopped.session && context.tasks) {
    // A separate share of the task scope, because the context holding the other one is moved into
    // the spawned task within the same call. Spawning lets the caller have its answer without
    // waiting for the platform.
    std::shared_ptr<async::TaskScope> tasks = context.tasks;
    (void)tasks->spawn(end_cloud(std::move(context), std::move(*stopped.session)));
  }
  co_return std::move(stopped.status);
}

asio::awaitable<void> end_cloud_fenced(ListenContext context, VoiceSession session, bool skip_fence) {
  final_telemetry(context, session.id, kPhaseEnded, std::nullopt);
  if (context.startup) context.startup->end(session.id);
  // A session that has no platform client ends here, after its telemetry and startup record are
  // closed, and no billing event is sent.
  if (!session.cloud) co_return;
  auto ending = session.cloud->end(context.cloud, skip_fence);
  Status ended = co_await std::move(ending);
  // A failed end is printed and recorded but not returned, so no caller of this function learns of
  // it. The billing event below is sent either way.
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
  std::optional<VoiceSession> session;
  {
    auto locking = store->runtime().lock();
    auto runtime = co_await std::move(locking);
    // A failure can arrive late, after its session was stopped or replaced. If "a" fails while "b"
    // is installed, the ids differ and "b" keeps running with its status untouched.
    if (!runtime->session || runtime->session->id != session_id) co_return;
    final_telemetry(context, session_id, kPhaseError, error);
    session = std::move(runtime->session);
    runtime->session.reset();
    // Built from the status it replaces, so that the transcript stays on screen. The error text is
    // moved away here, which is why the telemetry above reads it first.
    runtime->status = error_status(context, runtime->status, std::move(error));
  }
  session->stop.send_replace(true);
  auto stopping = stop_audio(session->audio);
  co_await std::move(stopping);
  // The status is read afresh, not kept from above, because the lock was free while the capture
  // stopped and another task may have changed it. It is published once now, so the error shows
  // without waiting for the platform, and again after the end.
  auto reading = current_status(store);
  VoiceStatus before = co_await std::move(reading);
  (void)emit_status(context.cloud.voice, before);
  auto ending = end_cloud(context, std::move(*session));
  co_await std::move(ending);
  auto rereading = current_status(store);
  VoiceStatus after = co_await std::move(rereading);
  (void)emit_status(context.cloud.voice, after);
}

asio::awaitable<void> finish_session_with_reason(ListenContext context, std::string session_id,
                                                 std::optional<std::string> reason) {
  std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  VoiceStatus idle = idle_status(context);
  idle.stop_reason = std::move(reason);
  std::optional<VoiceSession> session;
  {
    // Unlike finish_with_error, this route holds the operation lock until the capture has stopped
    // and the status is published.
    auto operating = store->operation_lock().lock();
    auto operation = co_await std::move(operating);
    {
      auto locking = store->runtime().lock();
      auto runtime = co_await std::move(locking);
      if (!runtime->session || runtime->session->id != session_id) co_return;
      runtime->status = std::move(idle);
      session = std::move(runtime->session);
      runtime->session.reset();
    }
    session->stop.send_replace(true);
    auto stopping = stop_audio(session->audio);
    co_await std::move(stopping);
    // What is emitted is the stored status, read under the lock, and not necessarily the idle one
    // set above.
    auto locking = store->runtime().lock();
    auto runtime = co_await std::move(locking);
    (void)emit_status(context.cloud.voice, runtime->status);
  }
  // Both locks are free by now, so a slow platform end does not hold up the next operation.
  auto ending = end_cloud(std::move(context), std::move(*session));
  co_await std::move(ending);
}

asio::awaitable<bool> end_within(nanoseconds limit, asio::awaitable<void> work) {
  auto limited = async::timeout(limit, std::move(work));
  auto finished = co_await std::move(limited);
  co_return finished.ok();
}

asio::awaitable<bool> end_for_sign_out(asio::awaitable<void> work) { return end_within(kSignOutEndBudget, std::move(work)); }

// Leaves the platform session open and returns it to the caller; sign_out_end is the step that
// ends it, within a time budget.
asio::awaitable<SignOutStop> stop_before_sign_out(ListenContext context) {
  auto stopping = stop_session(std::move(context));
  StopResult stopped = co_await std::move(stopping);
  SignOutStop result{stopped.status.ok() ? Status{} : Status(Err(std::move(stopped.status).error())),
                     std::move(stopped.session)};
  co_return result;
}

asio::awaitable<void> sign_out_end(ListenContext context, VoiceSession session) {
  auto ending = end_cloud_fenced(std::move(context), std::move(session), true);
  // Whether the end finished in time is ignored, so sign-out continues in both cases.
  auto bounded = end_for_sign_out(std::move(ending));
  (void)co_await std::move(bounded);
}

void stop_workers_before_exit(const ListenContext& context) {
  std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  if (!store || !context.tasks) return;
  async::Runtime& runtime = context.tasks->runtime();
  store->start_interrupt().send_replace(std::monostate{});
  // Takes only the runtime lock, not the operation lock, so a long operation cannot hold up the
  // exit. If the wait fails, there is no session and just the speech workers step below is set.
  auto taken = async::block_on(runtime, take_session_for_stop(store), kCloudEndExitBudget);
  std::optional<VoiceSession> session;
  if (taken.ok()) session = std::move(taken).value();

  std::optional<async::OneshotReceiver<bool>> end_done;
  ExitSteps steps;
  if (session) {
    // The steps refer to locals of this function, so they must not be kept or run after it
    // returns.
    steps.signal_stop = [&session] { session->stop.send_replace(true); };
    steps.stop_system_audio = [&session] {
      AudioSlot& slot = *session->audio;
      std::lock_guard hold(slot.mutex);
      if (slot.poisoned || !slot.stream) return;
      // The exchange empties the slot under its mutex, so nobody else can stop the same stream a
      // second time.
      std::shared_ptr<SystemAudioStream> stream = std::exchange(slot.stream, nullptr);
      std::move(*stream).stop();
    };
    steps.start_cloud_end = [&] {
      auto [done, waiting] = async::oneshot<bool>();
      // This moves the session away, so the two steps above, which use it, have to run before this
      // one. The receiver is kept only if the task was accepted; otherwise the wait below would be
      // for an end that never started.
      if (context.tasks->spawn(end_and_tell(context, std::move(*session), std::move(done)))) {
        end_done.emplace(std::move(waiting));
      }
    };
    steps.wait_cloud_end = [&](nanoseconds left) {
      if (!end_done) return true;
      auto bounded = end_within(left, received(std::move(*end_done)));
      // The outer limit is one second longer, so the inner one normally decides. With 3 s left,
      // end_within answers false at 3 s, while block_on would give up only at 4 s.
      auto finished = async::block_on(runtime, std::move(bounded), left + kExitBlockMargin);
      return finished.ok() && *finished;
    };
  }
  steps.wait_speech_workers = [&context](nanoseconds bound) {
    // With no release callback there is nothing to wait for, and the step counts as done.
    return !context.release_before_exit || context.release_before_exit(bound);
  };
  stop_workers_before_exit(steps, context.clock());
}

}  // namespace kestro::voice
