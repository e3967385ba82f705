/*
 * Runs the task that turns the dialogue of one session into detected and answered questions. Each
 * pass waits for a new turn, lets the speech settle, sends the pending window of the transcript to
 * a question-detection action and acts on the decision: answer the questions, move on, or put the
 * window off until more is said. A window that is dealt with is left behind by moving the ledger's
 * cursor, and idle time goes into compressing older context. The dialogue is shared with other
 * tasks, so it is read and changed under its async lock, which is released before an action is run
 * or a context is built. The stop signal ends the task at its waiting points, while a finish
 * request closes the session in an orderly way.
 */
#include "src/listen_answers/coordinator.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "base/async/time.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/execution.h"
#include "src/listen_answers/voice_decisions.h"
#include "src/voice/session/compression.h"
#include "src/voice/cloud/reconnect.h"
#include "src/voice/audio/speech_activity.h"
#include "src/voice/session/voice_store.h"

namespace kestro::listen_answers {

using voice::CloudOutcome;
using voice::DetectionResult;
using voice::PendingWindow;
using voice::Prefetch;
using voice::SharedDialogue;
using voice::SpeechActivity;
using voice::TurnRange;
namespace outcome = voice::outcome;

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// Sorts an error code by what the caller may do about it: try again, give up on this piece of
// work, or, with no outcome, treat the error as fatal. The three codes that give Retry are the
// same three for which pause_before_retry has a delay.
std::optional<CloudOutcome> error_outcome(std::string code) {
  if (code == voice::kServiceUnavailable || code == cloud_actions::kRateLimited || code == cloud_actions::kActionSlotBusy) {
    return CloudOutcome(outcome::Retry{std::move(code)});
  }
  if (code == voice::kPlatformUnavailable) return CloudOutcome(outcome::Unavailable{std::move(code)});
  return std::nullopt;
}

// True when the retry may go ahead, false when the session is stopping. A rate limit waits 5 s, an
// unavailable service or a busy slot 1 s, and any other code goes ahead at once unless stop is
// already set.
asio::awaitable<bool> pause_before_retry(std::string code, async::WatchReceiver<bool> stop) {
  std::chrono::nanoseconds delay{0};
  if (code == cloud_actions::kRateLimited) delay = std::chrono::seconds{5};
  else if (code == voice::kServiceUnavailable || code == cloud_actions::kActionSlotBusy) delay = std::chrono::seconds{1};
  if (delay == std::chrono::nanoseconds{0}) co_return !*stop.borrow();
  if (*stop.borrow()) co_return false;
  auto sleeping = async::sleep(delay);
  auto stopping = stop.wait_for([](bool stopped) { return stopped; });
  auto woke = co_await async::race_fair(std::move(sleeping), std::move(stopping));
  // The stop wait can also end with an error instead of a true value; the flag's current value
  // then decides, as it does after a full sleep.
  if (woke.index() == 1 && std::get<1>(woke).ok()) co_return false;
  co_return !*stop.borrow();
}

// Builds the log record of one detection. Absent optional values are written as null, so the set
// of keys stays the same. throughSeq is one past the window's `through`: a window with through 7
// is written as 8, the same value that the detection request carries and that the cursor moves to.
json::Value detection_record(const DetectionRecord& record) {
  json::Value deferred = record.deferred_for_ms ? json::Value(*record.deferred_for_ms) : json::Value(nullptr);
  return json::Value{{"schemaVersion", 1},
                     {"eventType", kDetectionDecisionEvent},
                     {"timestampUnixMs", record.timestamp_unix_ms},
                     {"sessionId", record.session_id.to_string()},
                     {"actionId", record.action_id.to_string()},
                     {"decision", record.decision},
                     {"questionCount", static_cast<std::uint64_t>(record.question_count)},
                     {"afterSeq", record.window.after},
                     {"throughSeq", record.window.through + 1},
                     {"atCapacity", record.window.ready},
                     {"finalCall", optional_text(record.final_reason)},
                     {"deferredForMs", deferred},
                     {"requestMs", record.request_ms},
                     {"errorCode", optional_text(record.error_code)}};
}

namespace {

using Nanos = std::chrono::nanoseconds;

// A detection's outcome: a classified outcome, or a fatal error code.
struct Detected {
  std::optional<CloudOutcome> outcome;  // none: fatal
  std::string fatal;
  // The action that gave this result: the prefetched one when its result was used, otherwise the
  // request made by the coordinator. The decision log refers to it.
  codec::Uuid action_id;
};

// The partial answers of one streamed attempt.
struct Stream {
  voice::AnswerSession* session = nullptr;
  const time::Clock* clock = nullptr;
  std::string note_title;
  std::string buffer;
  // When the buffer was last parsed; none before the first delta.
  std::optional<Nanos> last_parse;
  // The partial answer the session was last given, kept so that the same text is not sent twice in
  // a row.
  std::optional<std::string> last_sent;

  // Adds a text delta to the buffer and passes the answer readable so far to the session. Other
  // kinds of progress are ignored. The final answer does not depend on this path: it is built from
  // the completed action's snapshot.
  void on(const cloud_actions::ActionProgress& item) {
    const auto* delta = std::get_if<cloud_actions::ProgressDelta>(&item);
    if (delta == nullptr) return;
    if (delta->reset) buffer.clear();
    buffer += delta->text;
    const Nanos now = clock->monotonic();
    // The whole buffer is parsed anew each time, so parsing is limited to once per
    // kProgressInterval. A delta skipped here is not lost, because its text is already in the
    // buffer for the next parse. A reset goes past the limit, so that text from before it is
    // replaced without delay.
    if (!delta->reset && last_parse && now - *last_parse < kProgressInterval) return;
    last_parse = now;
    std::string partial = partial_answer(buffer).value_or(std::string());
    if (last_sent && *last_sent == partial) return;
    session->progress(note_title, partial);
    last_sent = std::move(partial);
  }
};

// Classifies the result of run_action.
Detected classify(Result<cloud_actions::ActionSnapshot> ran, const codec::Uuid& action_id) {
  // A successful run is judged by its snapshot, a failed one by its error code. If error_outcome
  // has no class for the code, `outcome` stays empty and `fatal` carries the code.
  Detected out;
  out.action_id = action_id;
  if (ran.ok()) {
    out.outcome = voice::cloud_outcome(std::move(ran).value());
    return out;
  }
  std::string code = std::move(ran).error();
  // The code is passed by value, so it is still intact to be moved into `fatal` below.
  out.outcome = error_outcome(code);
  if (!out.outcome) out.fatal = std::move(code);
  return out;
}

// Waits until `due` on the monotonic clock (at once when it has passed).
asio::awaitable<void> sleep_until(const time::Clock* clock, Nanos due) {
  const Nanos now = clock->monotonic();
  if (due <= now) co_return;
  auto sleeping = async::sleep(due - now);
  co_await std::move(sleeping);
}

// True once the stop signal is true or its sender is gone.
asio::awaitable<void> stopped(async::WatchReceiver<bool> stop) {
  auto waiting = stop.wait_for([](bool stopped) { return stopped; });
  (void)co_await std::move(waiting);
}

// Never ends by itself; ends when cancelled.
asio::awaitable<void> forever() {
  // The Notify lives in this coroutine's own frame and is handed to nobody, so nothing can signal
  // it.
  async::Notify never;
  auto waiting = never.notified();
  co_await std::move(waiting);
}

// Watches the stop signal and the turn notification while a compression runs: the first raises
// the stop-early signal (noting which), then it waits to be cancelled by the compression's end.
enum class Woken { none, turn, stopped };
// Meant to be raced against the compression, as compress() does. It must not return after raising
// the signal: that would win the race and cancel the compression before it could stop by itself.
asio::awaitable<void> watch_while_quiet(async::WatchReceiver<bool> stop, std::shared_ptr<async::Notify> turn,
                                        async::WatchSender<bool> stop_early, std::shared_ptr<Woken> woken) {
  auto stopping = stopped(stop);
  auto turning = turn->notified();
  auto woke = co_await async::race(std::move(stopping), std::move(turning));
  *woken = woke.index() == 0 ? Woken::stopped : Woken::turn;
  // The cause is written before the signal goes up, so compress() finds it set when the
  // compression ends early in response.
  stop_early.send_replace(true);
  auto waiting = forever();
  co_await std::move(waiting);
}

// The coordinator of one session; run() is its task.
class Coordinator {
 public:
  // The clock is held as a plain pointer and must outlive the coordinator; the session, host,
  // dialogue and turn notification are kept alive by shared ownership.
  Coordinator(std::shared_ptr<voice::AnswerSession> session, std::shared_ptr<CoordinatorHost> host,
              SharedDialogue dialogue, std::shared_ptr<async::Notify> turn, async::WatchReceiver<bool> stop,
              async::WatchSender<bool> finish, const time::Clock* clock)
      : session_(std::move(session)),
        host_(std::move(host)),
        dialogue_(std::move(dialogue)),
        turn_(std::move(turn)),
        stop_(std::move(stop)),
        finish_(std::move(finish)),
        clock_(clock) {}

  // Drives the passes. Next::pass starts with the idle wait and the settling of speech,
  // Next::again goes straight to another detection, and Next::end leaves the loop. A false from
  // either wait means the session stopped, and the task ends without closing or failing the
  // session itself.
  asio::awaitable<void> run() {
    demo_ = session_->is_demo();
    continuation_ = false;
    next_compression_at_ = now();
    deferral_.reset();
    Next next = Next::pass;
    while (next != Next::end) {
      if (next == Next::pass) {
        auto idling = idle_or_continue();
        if (!co_await std::move(idling)) co_return;
        // An open deferral asks for the patient wait, since the last decision was that the speaker
        // had not finished.
        auto waiting = wait_for_transcript_continuation(deferral_.has_value());
        if (!co_await std::move(waiting)) co_return;
        // Reset on the way in from an idle wait only. After a retry the loop comes back through
        // Next::again with the flag still set, which is what limits a detection to one retry.
        retried_ = false;
      }
      auto detecting = detection_pass();
      next = co_await std::move(detecting);
    }
  }

  // Waits until the other party has paused; false when the session stopped.
  asio::awaitable<bool> wait_for_transcript_continuation(bool patient) {
    std::shared_ptr<SpeechActivity> activity;
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      // Waiting does not count as busy; detection_pass sets the flag again once it finds a pending
      // window.
      locked->coordinator_busy = false;
      activity = locked->speech_activity;
    }
    std::optional<async::WatchReceiver<std::monostate>> changes;
    // One subscription serves the whole wait and is made before the settling state is first read.
    if (activity) changes = activity->changes.subscribe();
    while (true) {
      if (stop_requested()) co_return false;
      std::optional<Nanos> settle_at;
      bool busy = false;
      std::optional<Nanos> first;
      {
        auto locking = dialogue_->lock();
        auto locked = co_await std::move(locking);
        settle_at = locked->settle_at;
        if (settle_at) {
          bool speech_pending = false;
          if (activity) {
            const std::uint64_t queued = activity->queued_through.load();
            // Speech is still on its way while someone is speaking, or while queued audio is
            // neither decoded nor covered by the ledger's latest system turn. With queued 9000,
            // decoded 8000 and a latest end of 8500 it is pending; once decoded or the latest end
            // reaches 9000 it no longer is.
            speech_pending = activity->speaking.load() ||
                             (queued > activity->decoded_through.load() && queued > locked->ledger.latest_system_end_ms);
          }
          std::optional<PendingWindow> pending = locked->ledger.pending();
          // A window that is already at capacity is not held back for more speech.
          busy = speech_pending && (!pending || !pending->ready);
          if (pending) first = pending->first_recorded_at;
        }
      }
      // Without a settling time there is nothing to wait for.
      if (!settle_at) co_return true;
      // The limit on waiting for unfinished speech. The normal one counts from the first recorded
      // turn of the pending window, so steady talk cannot keep pushing it back. The patient one
      // counts from settle_at, which is read anew each round, so it moves along with it.
      const Nanos deadline = patient ? *settle_at + Nanos(kPatientWait) : first.value_or(*settle_at) + Nanos(kContinuationWait);
      const Nanos current = now();
      Nanos until{0};
      // The settling time is waited for even if the deadline has passed; the deadline only limits
      // the extra wait for speech that is still arriving.
      if (*settle_at > current) {
        until = *settle_at;
      } else if (busy && deadline > current) {
        until = deadline;
      } else {
        co_return !stop_requested();
      }
      auto stop_changing = stop_.changed();
      auto turning = turn_->notified();
      auto timing = wake_on_activity_or_time(changes ? &*changes : nullptr, until);
      // Whatever wakes this, the loop goes round and reads the dialogue again, because a new turn
      // may have moved settle_at or filled the window. Only a stop, or a stop channel that has
      // closed, ends the wait here.
      auto woke = co_await async::race_fair(std::move(stop_changing), std::move(turning), std::move(timing));
      if (woke.index() == 0 && (!std::get<0>(woke).ok() || stop_requested())) co_return false;
    }
  }

 private:
  // What run() does after a detection: begin a new pass with its waits, detect again at once, or
  // end the task.
  enum class Next { pass, again, end };

  // A window that detection put off. `after` and `through` identify it, so that a later pass can
  // tell whether it has grown or been replaced. `started_at` is the time of the first deferral,
  // and `until` is when enough quiet has passed to ask for a final decision.
  struct Deferral {
    std::uint64_t after = 0;
    std::uint64_t through = 0;
    Nanos started_at{0};
    Nanos until{0};
  };

  Nanos now() const { return clock_->monotonic(); }
  bool stop_requested() const { return *stop_.borrow(); }
  bool finish_requested() const { return *finish_.borrow(); }

  // Returns at `until` or at an earlier speech change; with no change channel, only the time
  // counts.
  asio::awaitable<void> wake_on_activity_or_time(async::WatchReceiver<std::monostate>* changes, Nanos until) {
    auto sleeping = sleep_until(clock_, until);
    if (changes == nullptr) {
      co_await std::move(sleeping);
      co_return;
    }
    auto changing = changes->changed();
    auto woke = co_await async::race_fair(std::move(changing), std::move(sleeping));
    // A closed change channel no longer wakes anyone: let the time decide.
    if (woke.index() == 0 && !std::get<0>(woke).ok()) {
      auto rest = sleep_until(clock_, until);
      co_await std::move(rest);
    }
  }

  // Step 1 of a pass: false when the session stopped.
  asio::awaitable<bool> idle_or_continue() {
    // compress() used up a turn notification to get here. Waiting for another one would leave that
    // turn unhandled until somebody spoke again.
    if (continuation_) {
      continuation_ = false;
      co_return true;
    }
    while (true) {
      if (stop_requested()) co_return false;
      auto stop_changing = stop_.changed();
      auto turning = turn_->notified();
      std::size_t index = 0;
      Status stop_status;
      // A deferred window needs the timer as a third way to wake: if nobody speaks again, no turn
      // notification comes, and the window would not get its final detection.
      if (deferral_) {
        auto timing = sleep_until(clock_, deferral_->until);
        auto woke = co_await async::race_fair(std::move(stop_changing), std::move(turning), std::move(timing));
        index = woke.index();
        if (index == 0) stop_status = std::get<0>(woke);
      } else {
        auto woke = co_await async::race_fair(std::move(stop_changing), std::move(turning));
        index = woke.index();
        if (index == 0) stop_status = std::get<0>(woke);
      }
      if (index != 0) co_return true;
      // A change of the stop signal that leaves it false is no reason to start a pass, so the loop
      // waits again.
      if (!stop_status.ok() || stop_requested()) co_return false;
    }
  }

  // Steps 3 to 9 of a pass.
  asio::awaitable<Next> detection_pass() {
    // A finish request is honoured before new work starts, so turns still pending at this point
    // are not sent for detection.
    if (finish_requested()) {
      auto finishing = session_->finish();
      co_await std::move(finishing);
      co_return Next::end;
    }
    {
      auto waiting = session_->wait_for_turn(false, stop_);
      Status admitted = co_await std::move(waiting);
      if (!admitted.ok()) {
        // A wait that failed because of a stop ends quietly; any other refusal fails the session
        // with its error text.
        if (stop_requested()) co_return Next::end;
        auto failing = session_->fail(std::move(admitted).error());
        co_await std::move(failing);
        co_return Next::end;
      }
    }
    std::optional<PendingWindow> pending;
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      // The window is copied under the lock and stays fixed for the whole pass. Turns that arrive
      // during the request are left for a later look at the ledger.
      pending = locked->ledger.pending();
      locked->coordinator_busy = pending.has_value();
    }
    if (!pending) {
      // With nothing pending there is nothing left to defer, and an open deferral would keep
      // idle() from compressing.
      deferral_.reset();
      auto idling = idle();
      co_return co_await std::move(idling);
    }
    window_ = std::move(*pending);

    const Nanos current = now();
    // Decides whether to ask, and whether the decision must be final. Take a deferral with after 4
    // and through 6. A window starting elsewhere drops the deferral. Enough quiet since the last
    // turn asks again as final. The same window, 4 to 6, before that goes back to idle, where the
    // deferral's timer is waited for. A window grown to 7 is asked about again, not as final
    // unless it is full.
    if (deferral_ && deferral_->after != window_.after) {
      deferral_.reset();
      final_reason_ = capacity_or(std::nullopt);
    } else if (deferral_ && current >= window_.last_recorded_at + Nanos(kDeferralQuiet)) {
      final_reason_ = capacity_or(std::string(kFinalQuiet));
    } else if (deferral_ && window_.through == deferral_->through) {
      auto idling = idle();
      co_return co_await std::move(idling);
    } else {
      final_reason_ = capacity_or(std::nullopt);
    }

    {
      auto building = host_->project_detection_context();
      Result<std::string> context = co_await std::move(building);
      if (!context.ok()) {
        auto failing = session_->fail(std::move(context).error());
        co_await std::move(failing);
        co_return Next::end;
      }
      // Kept for the pass because it is used twice: to look up a matching prefetch and as the
      // context of the coordinator's own request.
      detection_context_ = std::move(context).value();
    }
    request_started_at_ = now();

    auto detecting = detect();
    Detected detected = co_await std::move(detecting);
    // A result that arrives after a stop is dropped: it is neither recorded nor acted on.
    if (stop_requested()) co_return Next::end;
    auto handling = handle_detection(std::move(detected));
    co_return co_await std::move(handling);
  }

  // A full window is final whatever the timing says, so capacity takes precedence over the quiet
  // reason passed in.
  std::optional<std::string> capacity_or(std::optional<std::string> otherwise) const {
    if (window_.ready) return std::string(kFinalCapacity);
    return otherwise;
  }

  // Gets a decision for the current window, from a prefetched request if one fits and otherwise
  // from a new one.
  asio::awaitable<Detected> detect() {
    std::optional<Prefetch> prefetch;
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      // The lookup is given the same bounds, final flag and context that a new request would
      // carry, so the prefetch must answer the same question.
      prefetch = locked->prefetches.take(window_.after, window_.through + 1, final_reason_.has_value(), detection_context_);
    }
    if (prefetch) {
      auto waiting = prefetch->outcome();
      std::optional<DetectionResult> arrived = co_await std::move(waiting);
      // Only a completed prefetch is used. One that is missing, failed or ended in another status
      // falls through to a new request, so its failure does not use up the retry.
      if (arrived && arrived->ok() && (*arrived)->status == cloud_actions::ActionStatus::kCompleted) {
        const codec::Uuid id = prefetch->request.id;
        co_return classify(std::move(*arrived), id);
      }
    }
    cloud_actions::ActionRequest request;
    request.id = codec::Uuid::v4();
    request.kind = cloud_actions::ActionKind::kQuestionDetection;
    request.session_id = session_->session_uuid();
    cloud_actions::AudioInput audio;
    audio.final = cloud_actions::TrueOnly{final_reason_.has_value()};
    audio.context = detection_context_;
    audio.after_seq = window_.after;
    audio.through_seq = window_.through + 1;
    request.audio = std::move(audio);
    const codec::Uuid id = request.id;
    auto running = session_->run_action(std::move(request), stop_, voice::ignore_progress(), std::nullopt);
    Result<cloud_actions::ActionSnapshot> ran = co_await std::move(running);
    // Called after each request made here, whether it succeeded or not; a prefetched result
    // returns earlier without it.
    auto counting = session_->completed_turn(false);
    co_await std::move(counting);
    co_return classify(std::move(ran), id);
  }

  // Logs one decision about the current window. Call it before the deferral is changed, because
  // the deferred time is measured from the one still open; a first "defer" therefore has no
  // deferred time.
  void record(const codec::Uuid& action_id, std::string_view decision, std::size_t questions,
              std::optional<std::string> error) {
    DetectionRecord out;
    out.timestamp_unix_ms = clock_->unix_ms();
    out.session_id = session_->session_uuid();
    out.action_id = action_id;
    out.decision = std::string(decision);
    out.question_count = questions;
    out.window = window_;
    out.final_reason = final_reason_;
    if (deferral_) {
      out.deferred_for_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - deferral_->started_at).count();
    }
    out.request_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - request_started_at_).count();
    out.error_code = std::move(error);
    host_->record(detection_record(out));
  }

  asio::awaitable<void> move_cursor_past_window() {
    auto locking = dialogue_->lock();
    auto locked = co_await std::move(locking);
    // The maximum keeps the cursor from moving back if it is already further on.
    locked->ledger.cursor = std::max(locked->ledger.cursor, window_.through + 1);
  }

  asio::awaitable<Next> fail_with(std::string code) {
    auto failing = session_->fail(std::move(code));
    co_await std::move(failing);
    co_return Next::end;
  }

  // Acts on the detection's result and chooses the next step. Fatal errors fail the session, a
  // first temporary error is retried, and an unavailable service costs only this window. A
  // completed action is decoded into answer, none or defer.
  asio::awaitable<Next> handle_detection(Detected detected) {
    if (!detected.outcome) {
      auto failing = fail_with(std::move(detected.fatal));
      co_return co_await std::move(failing);
    }
    CloudOutcome outcome = std::move(*detected.outcome);
    if (auto* retry = std::get_if<outcome::Retry>(&outcome)) {
      // A demo session neither retries nor skips a window: a temporary error ends it.
      if (demo_) {
        auto failing = fail_with(std::move(retry->code));
        co_return co_await std::move(failing);
      }
      if (!retried_) {
        retried_ = true;
        auto pausing = pause_before_retry(retry->code, stop_);
        if (!co_await std::move(pausing)) co_return Next::end;
        // The next detection reads the ledger again, so the retry may cover turns that arrived
        // during the pause.
        co_return Next::again;
      }
      // A second temporary error in a row is handled as unavailable, which gives up the window
      // instead of trying without end.
      outcome = outcome::Unavailable{std::move(retry->code)};
    }
    if (auto* unavailable = std::get_if<outcome::Unavailable>(&outcome)) {
      if (demo_) {
        auto failing = fail_with(std::move(unavailable->code));
        co_return co_await std::move(failing);
      }
      record(detected.action_id, "unavailable", 0, unavailable->code);
      auto moving = move_cursor_past_window();
      // Without this step the next pass would find the same window pending and send it again.
      co_await std::move(moving);
      deferral_.reset();
      auto telling = session_->status(std::string(voice::kPhaseListening), std::nullopt, std::move(unavailable->code));
      co_await std::move(telling);
      auto idling = idle();
      co_return co_await std::move(idling);
    }

    auto& completed = std::get<outcome::Completed>(outcome);
    Result<VoiceDecision> decided = cloud_voice_decision(completed.snapshot.result.value_or(std::string()));
    if (!decided.ok()) {
      auto failing = fail_with(std::move(decided).error());
      co_return co_await std::move(failing);
    }
    // Further windows can be handled through Next::again without passing the reset in run(), so a
    // decoded decision gives the next one its own retry.
    retried_ = false;
    const codec::Uuid action_id = completed.snapshot.id;
    if (auto* answer = std::get_if<decision::Answer>(&*decided)) {
      record(action_id, "answer", answer->questions.size(), std::nullopt);
      auto answering = answer_questions(action_id, std::move(answer->questions));
      if (!co_await std::move(answering)) co_return Next::end;
      auto done = done_with_window();
      co_return co_await std::move(done);
    }
    if (std::holds_alternative<decision::None>(*decided)) {
      record(action_id, "none", 0, std::nullopt);
      auto done = done_with_window();
      co_return co_await std::move(done);
    }
    record(action_id, "defer", 0, std::nullopt);
    // A final decision may not be put off again. The window is passed over, or it would be asked
    // about over and over without new speech.
    if (final_reason_) {
      auto done = done_with_window();
      co_return co_await std::move(done);
    }
    // Repeated deferrals keep the first start time, so the logged duration covers the whole delay.
    // `until` moves with the last turn: each addition to the window restarts the quiet period.
    const Nanos started_at = deferral_ ? deferral_->started_at : now();
    deferral_ = Deferral{window_.after, window_.through, started_at, window_.last_recorded_at + Nanos(kDeferralQuiet)};
    bool grown = false;
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      std::optional<PendingWindow> pending = locked->ledger.pending();
      // Turns may have arrived while the request was running. If the window ended at 6 and now
      // ends at 7, the coordinator waits patiently for the speaker and asks again at once, instead
      // of going idle until the next turn or the timer.
      grown = pending && pending->through != window_.through;
    }
    if (grown) {
      auto waiting = wait_for_transcript_continuation(true);
      if (!co_await std::move(waiting)) co_return Next::end;
      co_return Next::again;
    }
    auto idling = idle();
    co_return co_await std::move(idling);
  }

  // Leaves the window behind and looks for the next one after a normal settling wait. An open
  // deferral is not cleared here: detection_pass drops it when nothing is pending or the pending
  // window starts elsewhere.
  asio::awaitable<Next> done_with_window() {
    auto moving = move_cursor_past_window();
    co_await std::move(moving);
    auto waiting = wait_for_transcript_continuation(false);
    if (!co_await std::move(waiting)) co_return Next::end;
    co_return Next::again;
  }

  // Answers the questions of one decision in order; false when the coordinator ends.
  asio::awaitable<bool> answer_questions(codec::Uuid detection_id, std::vector<DetectedVoiceQuestion> questions) {
    for (std::size_t i = 0; i < questions.size(); ++i) {
      auto answering = answer_question(detection_id, i, std::move(questions[i]));
      if (!co_await std::move(answering)) co_return false;
    }
    co_return true;
  }

  // One question; false when the coordinator ends.
  asio::awaitable<bool> answer_question(codec::Uuid detection_id, std::size_t index, DetectedVoiceQuestion detected) {
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      // Checked anew for each question, which also catches one that repeats an earlier question of
      // the same decision.
      if (locked->answered.is_repeat(detected.question)) co_return true;
    }
    {
      auto waiting = session_->wait_for_turn(true, stop_);
      Status admitted = co_await std::move(waiting);
      if (!admitted.ok()) {
        if (stop_requested()) co_return false;
        auto failing = session_->fail(std::move(admitted).error());
        co_await std::move(failing);
        co_return false;
      }
    }
    Result<DetectedVoiceQuestion> resolved = session_->resolve_question(std::move(detected));
    if (!resolved.ok()) {
      auto failing = session_->fail(std::move(resolved).error());
      co_await std::move(failing);
      co_return false;
    }
    DetectedVoiceQuestion question = std::move(resolved).value();
    {
      auto telling = session_->status(std::string(voice::kPhaseAnswering), question.question, std::nullopt);
      co_await std::move(telling);
    }
    std::vector<ai::SessionHistoryTurn> history;
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      // Copied so that the lock is not held while the host builds the context.
      history = locked->history;
    }
    std::string context;
    {
      auto building = host_->answer_context(question.question, std::move(history));
      Result<std::string> built = co_await std::move(building);
      if (!built.ok()) {
        auto failing = session_->fail(std::move(built).error());
        co_await std::move(failing);
        co_return false;
      }
      context = std::move(built).value();
    }

    // The attempts: a batch, or an error (skippable or not).
    std::optional<ai::CaptureBatch> batch;
    std::string error;
    // Set when the error costs only this question; left false, the error fails the session.
    bool skippable = false;
    bool first_attempt = true;
    // Two attempts at most: the single `continue` below needs first_attempt, which is cleared
    // before it. Each attempt has its own action id and its own stream, so a retry does not build
    // on the partial text of the failed one.
    while (true) {
      cloud_actions::ActionRequest request;
      request.id = codec::Uuid::v4();
      request.kind = cloud_actions::ActionKind::kLiveAnswer;
      request.session_id = session_->session_uuid();
      cloud_actions::AudioInput audio;
      // The request names the question by the detection action and its place in that decision, so
      // detection_id must be the id of the action that found it.
      cloud_actions::QuestionReference reference;
      reference.action_id = detection_id;
      reference.index = index;
      audio.question = reference;
      audio.context = context;
      audio.after_seq = window_.after;
      audio.through_seq = window_.through + 1;
      request.audio = std::move(audio);
      const codec::Uuid id = request.id;

      // Shared with the sink, so the stream lives as long as any copy of the callback and all
      // copies fill one buffer. The session is a plain pointer inside it, kept alive by the
      // coordinator's session_.
      auto stream = std::make_shared<Stream>();
      stream->session = session_.get();
      stream->clock = clock_;
      stream->note_title = question.note_title;
      cloud_actions::ProgressSink sink = [stream](const cloud_actions::ActionProgress& item) {
        stream->on(item);
        return Status{};
      };
      auto running = session_->run_action(std::move(request), stop_, std::move(sink), question);
      Result<cloud_actions::ActionSnapshot> ran = co_await std::move(running);
      auto counting = session_->completed_turn(true);
      co_await std::move(counting);
      Detected outcome = classify(std::move(ran), id);

      if (!outcome.outcome) {
        error = std::move(outcome.fatal);
      } else if (auto* completed = std::get_if<outcome::Completed>(&*outcome.outcome)) {
        // A completed action whose result cannot be turned into a batch is not retried, and its
        // error is not skippable.
        Result<ai::CaptureBatch> built = cloud_voice_batch(std::move(completed->snapshot), question);
        if (built.ok()) batch = std::move(built).value();
        else error = std::move(built).error();
      } else if (auto* retry = std::get_if<outcome::Retry>(&*outcome.outcome)) {
        if (!demo_ && first_attempt && !stop_requested()) {
          first_attempt = false;
          auto pausing = pause_before_retry(retry->code, stop_);
          if (!co_await std::move(pausing)) {
            error = std::string(cloud_actions::kActionCancelled);
          } else {
            auto waiting = session_->wait_for_turn(true, stop_);
            Status admitted = co_await std::move(waiting);
            // The new attempt must be admitted like the first one. If that is refused, the error
            // is not skippable and fails the session below.
            if (admitted.ok()) continue;
            error = std::move(admitted).error();
          }
        } else {
          // Reached when the second attempt fails too, and without a retry for a demo session or
          // one that is stopping.
          error = std::move(retry->code);
          skippable = true;
        }
      } else {
        error = std::move(std::get<outcome::Unavailable>(*outcome.outcome).code);
        skippable = true;
      }
      break;
    }

    // A stop outranks every result: even a finished batch is dropped, and an error is not
    // reported.
    if (stop_requested()) co_return false;
    if (!batch) {
      // With a finish already requested, a failed answer closes the session normally instead of
      // failing it.
      if (finish_requested()) {
        auto finishing = session_->finish();
        co_await std::move(finishing);
        co_return false;
      }
      if (skippable && !demo_) {
        // The session goes back to listening with the error shown. The question is not entered as
        // answered, so it is taken up again if it is detected later.
        auto telling = session_->status(std::string(voice::kPhaseListening), question.question, std::move(error));
        co_await std::move(telling);
        co_return true;
      }
      auto failing = session_->fail(std::move(error));
      co_await std::move(failing);
      co_return false;
    }

    // Copied out before the batch is moved into the session. Only the first task is remembered as
    // the history turn.
    ai::SessionHistoryTurn turn;
    if (!batch->tasks.empty()) {
      turn.question = batch->tasks.front().question;
      turn.answer = batch->tasks.front().answer;
    }
    Status delivered = session_->answer(std::move(*batch), question.question);
    if (!delivered.ok()) {
      if (finish_requested()) {
        auto finishing = session_->finish();
        co_await std::move(finishing);
      }
      co_return false;
    }
    // A demo ends after its first delivered answer.
    if (demo_) {
      auto finishing = session_->finish();
      co_await std::move(finishing);
      co_return false;
    }
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      // Done only after delivery, so that a question whose answer did not get through is not taken
      // for a repeat. The history is compacted on each addition to keep it within its limits.
      locked->answered.record(question.question);
      locked->history.push_back(std::move(turn));
      locked->history = ai::compact_history(std::move(locked->history), ai::kListenHistoryLimits);
    }
    // A finish requested during the answer takes effect here, before the remaining questions of
    // the decision.
    if (finish_requested()) {
      auto finishing = session_->finish();
      co_await std::move(finishing);
      co_return false;
    }
    auto telling = session_->status(std::string(voice::kPhaseListening), std::string(), std::nullopt);
    co_await std::move(telling);
    co_return true;
  }

  // Nothing to detect now: compress when it is time, then the next pass.
  asio::awaitable<Next> idle() {
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      locked->coordinator_busy = false;
    }
    continuation_ = false;
    // An open deferral goes straight to the next pass, whose idle wait includes the deferral's
    // timer; the pause and the compression would hold that up. Demo sessions do not compress.
    if (demo_ || deferral_) co_return Next::pass;
    auto compressing = compress();
    co_return co_await std::move(compressing);
  }

  // Compresses older dialogue during a quiet stretch and gives way as soon as somebody speaks.
  // Except after a stop it returns Next::pass, with continuation_ telling whether a turn is
  // already waiting to be handled.
  asio::awaitable<Next> compress() {
    std::optional<TurnRange> due;
    {
      auto locking = dialogue_->lock();
      auto locked = co_await std::move(locking);
      due = locked->ledger.compression_window(locked->compressed_through);
    }
    if (!due) co_return Next::pass;

    // A quiet pause first: at least 10 s, and not before the spacing since the last one.
    const Nanos current = now();
    const Nanos spacing = next_compression_at_ > current ? next_compression_at_ - current : Nanos{0};
    // The longer of the two waits applies. With 10 s of quiet and the time now at 100 s, a next
    // slot at 115 s gives a pause of 15 s, while one at 102 s still gives 10 s.
    const Nanos pause = std::max(Nanos(kCompressionQuiet), spacing);
    {
      if (stop_requested()) co_return Next::end;
      auto stopping = stopped(stop_);
      auto turning = turn_->notified();
      auto sleeping = sleep_until(clock_, current + pause);
      auto woke = co_await async::race(std::move(stopping), std::move(turning), std::move(sleeping));
      if (woke.index() == 0) co_return Next::end;
      if (woke.index() == 1) {
        // This wait has used up the turn's notification, so the next pass must be told to start
        // without one.
        continuation_ = true;
        co_return Next::pass;
      }
    }
    // Set before the work begins, so the spacing runs from start to start and also applies after a
    // compression that was cut short.
    next_compression_at_ = now() + Nanos(kCompressionSpacing);

    auto [early_tx, early_rx] = async::watch(false);
    auto woken = std::make_shared<Woken>(Woken::none);
    auto compressing = voice::compress_context(*session_, dialogue_, std::move(early_rx));
    auto watching = watch_while_quiet(stop_, turn_, early_tx, woken);
    // The watcher does not end by itself, so the race ends with the compression, whether it ran to
    // completion or stopped early on the signal. Only then is the cause read.
    co_await async::race(std::move(compressing), std::move(watching));
    if (*woken == Woken::stopped) co_return Next::end;
    continuation_ = *woken == Woken::turn;
    co_return Next::pass;
  }

  std::shared_ptr<voice::AnswerSession> session_;
  std::shared_ptr<CoordinatorHost> host_;
  SharedDialogue dialogue_;
  std::shared_ptr<async::Notify> turn_;
  async::WatchReceiver<bool> stop_;
  async::WatchSender<bool> finish_;
  const time::Clock* clock_;

  bool demo_ = false;
  // A turn notification was already taken during idle work; the next pass skips its idle wait.
  bool continuation_ = false;
  // The earliest time for the next compression, on the monotonic clock.
  Nanos next_compression_at_{0};
  std::optional<Deferral> deferral_;
  // The current detection has used its one retry.
  bool retried_ = false;
  // The window of the current pass. Requests, log records and the cursor move all read it, so it
  // must not change between a detection and the handling of its result.
  PendingWindow window_;
  // Why the current detection must be final; none while it may still be deferred.
  std::optional<std::string> final_reason_;
  std::string detection_context_;
  Nanos request_started_at_{0};
};

}  // namespace

asio::awaitable<void> run_coordinator(std::shared_ptr<voice::AnswerSession> session,
                                      std::shared_ptr<CoordinatorHost> host, voice::SharedDialogue dialogue,
                                      std::shared_ptr<async::Notify> turn, async::WatchReceiver<bool> stop,
                                      async::WatchSender<bool> finish, const time::Clock* clock) {
  // The coordinator lives in this coroutine's frame, which keeps it valid for its member
  // coroutines until run() has ended.
  Coordinator coordinator(std::move(session), std::move(host), std::move(dialogue), std::move(turn), std::move(stop),
                          std::move(finish), clock);
  auto running = coordinator.run();
  co_await std::move(running);
}

}  // namespace kestro::listen_answers
