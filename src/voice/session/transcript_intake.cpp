/*
 * Runs a Listen session's local transcript as one loop that races the stop signal against the next
 * event and hands the event to a handler. The handlers share one Intake that lives in the loop's
 * coroutine frame, and each is awaited before the next event is taken, so none of them overlap on
 * it. The admission has to come before any turn, because it creates the journal that turns are
 * appended to; it also starts the upload when the session has a cloud side. Handlers that can end
 * the intake return false.
 */
#include "src/voice/session/transcript_intake.h"

#include <memory>
#include <utility>
#include <variant>

#include "base/async/oneshot.h"
#include "base/async/race.h"
#include "base/async/task_scope.h"
#include "src/voice/session/admission.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/demo/demo.h"
#include "src/voice/session/stop.h"
#include "src/voice/transcripts/transcript_reads.h"
#include "src/voice/session/transcript_upload.h"
#include "src/voice/session/voice_status.h"

namespace kestro::voice {
namespace {

// What the intake keeps across events.
struct Intake {
  ListenContext context;
  std::string session_id;
  std::string project_id;
  codec::Uuid owner;
  async::WatchSender<bool> finish;
  SharedDialogue dialogue;
  std::shared_ptr<async::Notify> notifier;
  async::WatchReceiver<bool> stop;
  // Empty until the transcript file is created.
  std::unique_ptr<TranscriptJournal> journal;
};

// Ends the session with `error` unless it is stopping already.
asio::awaitable<void> fail_unless_stopping(ListenContext context, std::string session_id, async::WatchReceiver<bool> stop,
                                           std::string error) {
  // With the flag set the error is dropped here, so a failure met during a stop does not turn that
  // stop into an error ending.
  if (*stop.borrow()) co_return;
  auto finishing = finish_with_error(std::move(context), std::move(session_id), std::move(error));
  co_await std::move(finishing);
}

// Creates the transcript (kept in the intake) and admits the session.
asio::awaitable<Status> admit(Intake* intake) {
  const ListenContext& context = intake->context;
  // `data_directory` is a callable that may be unset; that and a failure of the call both come
  // back as this function's error, before the transcript is created.
  if (!context.data_directory) co_return Err(std::string("the application data folder is unknown"));
  std::filesystem::path root = KESTRO_CO_TRY(context.data_directory());
  Result<codec::Uuid> session = codec::Uuid::parse(intake->session_id);
  if (!session) co_return Err(std::string(kInvalidSession));
  auto creating = TranscriptJournal::create(context.store().transcripts(), std::move(root), *session,
                                            intake->owner, intake->project_id, context.cloud.voice.clock);
  Result<std::unique_ptr<TranscriptJournal>> created_result = co_await std::move(creating);
  auto created = KESTRO_CO_TRY(std::move(created_result));
  intake->journal = std::move(created);
  auto admitting = admit_listening(context, intake->session_id, intake->owner, intake->stop, intake->finish,
                                   intake->notifier);
  Status admitted = co_await std::move(admitting);
  co_return admitted;
}

// Whether the intake goes on.
asio::awaitable<bool> on_admit(Intake* intake, TranscriptEvent::Admit request) {
  const ListenContext& context = intake->context;
  auto admitting = admit(intake);
  Status admitted = co_await std::move(admitting);
  if (!admitted) {
    // The error is copied because it is needed twice: the asker gets its answer first, without
    // waiting for the session to be ended, and the same text is then moved into the failure
    // report.
    std::string error = admitted.error();
    (void)request.reply.send(Result<void>(Err(error)));
    auto failing = fail_unless_stopping(context, intake->session_id, intake->stop, std::move(error));
    co_await std::move(failing);
    co_return false;
  }
  if (context.startup) context.startup->stage(intake->session_id, "admission");
  // The answer goes out before the upload is set up. If the asker has gone, the intake ends here
  // without starting an upload.
  if (!request.reply.send(Result<void>{}).ok()) co_return false;
  auto finding = current_cloud(context.cloud.voice.store, intake->session_id);
  std::shared_ptr<CloudSession> cloud = co_await std::move(finding);
  // No cloud session means there is nothing to upload to: the intake goes on with the local
  // transcript alone.
  if (!cloud) co_return true;
  Result<TranscriptOutbox> outbox = intake->journal->outbox();
  if (!outbox) {
    auto finishing = finish_with_error(context, intake->session_id, std::move(outbox).error());
    co_await std::move(finishing);
    co_return false;
  }
  // The intake is a task of the voice scope: a scope that refuses the upload is cancelling it too.
  context.tasks->spawn_unless_closing(
      run_transcript_upload(context, intake->session_id, std::move(cloud), std::move(outbox).value(), intake->stop));
  co_return true;
}

// The live text a session shows when listening begins: a demo session's scripted question (looked
// up in the demo store from the job), else nothing.
auto live_text_job(ListenContext context, std::string session_id, codec::Uuid owner, std::string project_id) {
  return [context = std::move(context), session_id = std::move(session_id), owner,
          project_id = std::move(project_id)]() -> std::string {
    // Both lookups yield empty text when they find nothing: a missing scenario leaves the live
    // transcript blank and does not fail the session.
    const std::optional<std::string> demo_scenario_id = context.store().sessions().demo_scenario(session_id);
    if (!demo_scenario_id) return {};
    Result<Scenario> found = scenario(context.demo.get(), owner, project_id, *demo_scenario_id);
    if (!found) return {};
    return std::move(found->question);
  };
}

// Builds the status change as a job that owns its store and text, since it runs on the store's
// sequence. The job returns a status only when `change_status` does, which tells the caller
// whether to emit.
auto live_transcript_job(std::shared_ptr<VoiceStore> store, std::string session_id, bool skip, std::string text) {
  return [store = std::move(store), session_id = std::move(session_id), skip,
          text = std::move(text)]() -> std::optional<VoiceStatus> {
    return store->sessions().change_status(session_id,
                                           [&](VoiceStatus& status) { return update_live_transcript(status, skip, text); });
  };
}

asio::awaitable<void> on_listening(Intake* intake) {
  const ListenContext& context = intake->context;
  if (context.startup) context.startup->activated(intake->session_id);
  auto looking = context.store().sequence().run(
      live_text_job(context, intake->session_id, intake->owner, intake->project_id));
  Result<std::string> found = co_await std::move(looking);
  std::string live = found.ok() ? std::move(found).value() : std::string();
  auto showing = update_live_transcript(context.cloud.voice, intake->session_id, Source::system, std::move(live));
  co_await std::move(showing);
}

// Whether the intake goes on.
asio::awaitable<bool> on_turn(Intake* intake, TranscriptEvent::Turn turn) {
  const ListenContext& context = intake->context;
  // The journal is null until an Admit event has created it, so a turn that arrives earlier has
  // nowhere to be stored and ends the session.
  if (!intake->journal) {
    auto finishing = finish_with_error(context, intake->session_id, std::string(kTranscriptNotInitialized));
    co_await std::move(finishing);
    co_return false;
  }
  if (context.startup) context.startup->first_turn(intake->session_id, turn.end_ms, turn.recognized_at);
  // The text is still needed for the live transcript, so it is not moved here. A failed append
  // returns before the live transcript or the dialogue learns of the turn.
  auto appending = intake->journal->append(turn.source, turn.start_ms, turn.end_ms, turn.text);
  Result<SpokenTurn> stored = co_await std::move(appending);
  if (!stored) {
    auto failing = fail_unless_stopping(context, intake->session_id, intake->stop, std::move(stored).error());
    co_await std::move(failing);
    co_return false;
  }
  auto showing = update_live_transcript(context.cloud.voice, intake->session_id, turn.source, std::move(turn.text));
  co_await std::move(showing);
  // Uses the stored turn, because `turn.text` was moved away by the live transcript update;
  // `recognized_at` is a separate member and still valid.
  auto recording = record_dialogue_turn(intake->dialogue, intake->notifier, std::move(stored).value(),
                                        turn.recognized_at, context.clock().monotonic());
  co_await std::move(recording);
  co_return true;
}

asio::awaitable<Status> stopped(async::WatchReceiver<bool> stop) {
  auto waiting = stop.wait_for([](bool value) { return value; });
  Status seen = co_await std::move(waiting);
  co_return seen;
}

}  // namespace

asio::awaitable<void> run_transcript_intake(ListenContext context, std::string session_id, TranscriptReceiver events,
                                            std::string project_id, codec::Uuid owner,
                                            async::WatchSender<bool> finish, SharedDialogue dialogue,
                                            std::shared_ptr<async::Notify> notifier, async::WatchReceiver<bool> stop) {
  Intake intake{std::move(context), std::move(session_id), std::move(project_id), owner, std::move(finish),
                std::move(dialogue),  std::move(notifier),   std::move(stop),       nullptr};
  while (true) {
    // Either the stop or the next event, in a random order each time.
    auto receiving = events.recv();
    auto stopping = stopped(intake.stop);
    // Only the wait for an event is raced: a handler already running is not interrupted by this
    // loop, and a stop set meanwhile is met on a later round.
    auto raced = co_await async::race_fair(std::move(receiving), std::move(stopping));
    if (raced.index() == 1) co_return;  // stopped, or every holder of the stop signal has gone
    Result<TranscriptEvent> event = std::move(std::get<0>(raced));
    if (!event) co_return;  // every sender has gone

    bool go_on = true;
    if (auto* request = std::get_if<TranscriptEvent::Admit>(&event->kind)) {
      auto admitting = on_admit(&intake, std::move(*request));
      go_on = co_await std::move(admitting);
    } else if (std::holds_alternative<TranscriptEvent::Listening>(event->kind)) {
      auto listening = on_listening(&intake);
      co_await std::move(listening);
    } else if (auto* notice = std::get_if<TranscriptEvent::Notice>(&event->kind)) {
      auto updating = update_capture_status(intake.context.cloud.voice, intake.session_id, std::move(notice->text));
      co_await std::move(updating);
    } else if (auto* turn = std::get_if<TranscriptEvent::Turn>(&event->kind)) {
      auto taking = on_turn(&intake, std::move(*turn));
      go_on = co_await std::move(taking);
    }
    if (!go_on) co_return;
  }
}

asio::awaitable<void> update_live_transcript(VoiceContext context, std::string session_id, Source source,
                                             std::string text) {
  // For the microphone the job gets skip = true. A failed job, or one that returns no status,
  // emits nothing, and neither is reported to the caller.
  auto changing = context.store->sequence().run(
      live_transcript_job(context.store, std::move(session_id), source == Source::microphone, std::move(text)));
  Result<std::optional<VoiceStatus>> changed = co_await std::move(changing);
  if (changed.ok() && *changed) (void)emit_status(context, **changed);
}

asio::awaitable<void> record_dialogue_turn(SharedDialogue dialogue, std::shared_ptr<async::Notify> notifier,
                                           SpokenTurn turn, std::optional<std::chrono::nanoseconds> recognized_at,
                                           std::chrono::nanoseconds now) {
  {
    auto locking = dialogue->lock();
    auto held = co_await std::move(locking);
    // Must come before the ledger line, which moves `turn.text` away.
    held->prefetches.committed(turn.seq, turn.source == Source::microphone, turn.text);
    (void)held->ledger.record_source(std::move(turn.text), turn.source, turn.start_ms, turn.end_ms, now);
    // Counts from the recognition, not from the commit: recognized at 10.000 s and recorded at
    // 10.200 s gives 10.350 s, so 150 ms are left. Without a recognition time it would be 10.550
    // s.
    held->settle_at = recognized_at.value_or(now) + kSettleDelay;
  }
  // Sent after the block has released the dialogue lock, so the woken waiter does not run straight
  // into a lock still held here.
  notifier->notify_one();
}

}  // namespace kestro::voice
