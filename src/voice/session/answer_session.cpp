/*
 * Binds the ids, owner and demo scenario fixed at construction to the free functions that do the
 * work, so the answers need to know neither the store nor the context. The paced operations
 * (wait_for_turn, completed_turn, run_action) first fetch the platform session from the store by
 * id and go no further when there is none, while status and the two endings pass the id on. The
 * remaining operations are synchronous and need no such lookup: they use the fixed fields and the
 * context's demo store or emitter. No method changes a field, so calls affect each other only
 * through the shared store and session.
 */
#include "src/voice/session/answer_session.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "src/voice/cloud/cloud.h"
#include "src/voice/demo/demo.h"
#include "src/voice/demo/demo_store.h"
#include "src/voice/session/stop.h"
#include "src/voice/session/voice_status.h"

namespace kestro::voice {

json::Value voice_answer_progress(std::string_view session_id, std::string_view note_title, std::string_view text) {
  return json::Value{{"sessionId", session_id}, {"noteTitle", note_title}, {"text", text}};
}

// An absent owner or scenario is written as an explicit null, so the event has the same six keys
// for every session: a live one carries "demoScenarioId": null.
json::Value voice_answer_event(std::string_view project_id, const std::optional<codec::Uuid>& owner,
                               const ai::CaptureBatch& batch, std::string_view recognized_text,
                               std::string_view session_id, const std::optional<std::string>& demo_scenario_id) {
  return json::Value{{"projectId", project_id},
                     {"owner", owner ? json::Value(owner->to_string()) : json::Value(nullptr)},
                     {"batch", json::to_value(batch)},
                     {"recognizedText", recognized_text},
                     {"sessionId", session_id},
                     {"demoScenarioId", demo_scenario_id ? json::Value(*demo_scenario_id) : json::Value(nullptr)}};
}

StoreAnswerSession::StoreAnswerSession(ListenContext context, std::string session_id, std::string project_id,
                                       std::optional<std::string> demo_scenario_id, codec::Uuid owner)
    : context_(std::move(context)),
      session_id_(std::move(session_id)),
      project_id_(std::move(project_id)),
      demo_scenario_id_(std::move(demo_scenario_id)),
      owner_(owner) {}

codec::Uuid StoreAnswerSession::session_uuid() {
  Result<codec::Uuid> parsed = codec::Uuid::parse(session_id_);
  // The signature leaves no room for an error, so an id that breaks the precondition ends the
  // process instead of yielding a made-up UUID.
  if (!parsed.ok()) {
    std::fprintf(stderr, "kestro: the listen session id is not a UUID\n");
    std::abort();
  }
  return *parsed;
}

asio::awaitable<Status> StoreAnswerSession::wait_for_turn(bool auto_answer, async::WatchReceiver<bool> stop) {
  auto finding = current_cloud(context_.cloud.voice.store, session_id_);
  std::shared_ptr<CloudSession> session = co_await std::move(finding);
  if (!session) co_return Err(std::string(kActionCancelled));
  // The qualifier is required: inside the class the plain name finds this member and hides the
  // free function.
  auto waiting = voice::wait_for_turn(std::move(session), std::move(stop), auto_answer, context_.cloud.voice.clock);
  co_return co_await std::move(waiting);
}

asio::awaitable<void> StoreAnswerSession::completed_turn(bool auto_answer) {
  auto finding = current_cloud(context_.cloud.voice.store, session_id_);
  std::shared_ptr<CloudSession> session = co_await std::move(finding);
  if (!session) co_return;
  auto counting = voice::completed_turn(std::move(session), auto_answer, context_.cloud.voice.clock);
  co_await std::move(counting);
}

asio::awaitable<Result<cloud_actions::ActionSnapshot>> StoreAnswerSession::run_action(
    cloud_actions::ActionRequest request, async::WatchReceiver<bool> stop, cloud_actions::ProgressSink progress,
    std::optional<DetectedVoiceQuestion> question) {
  // Recovery data goes along only with an action that answers a question; without one, the
  // optional stays empty.
  std::optional<cloud_actions::VoiceRecovery> recovery;
  if (question) {
    cloud_actions::VoiceRecovery data;
    data.demo_scenario_id = demo_scenario_id_;
    data.project_id = project_id_;
    data.note_title = question->note_title;
    data.question = question->question;
    recovery = std::move(data);
  }
  auto finding = current_cloud(context_.cloud.voice.store, session_id_);
  std::shared_ptr<CloudSession> session = co_await std::move(finding);
  // A missing session and a context without an executor give the same code, so the caller cannot
  // tell them apart.
  if (!session || !context_.execute) co_return Err(std::string(kActionCancelled));
  auto running = voice::run_action(std::move(session), context_.cloud, context_.execute, std::move(request),
                                   std::move(recovery), std::move(stop), std::move(progress));
  co_return co_await std::move(running);
}

asio::awaitable<void> StoreAnswerSession::status(std::string phase, std::optional<std::string> transcript,
                                          std::optional<std::string> error) {
  auto updating = update_status(context_.cloud.voice, session_id_, std::move(phase), std::move(transcript),
                                std::move(error));
  co_await std::move(updating);
}

asio::awaitable<void> StoreAnswerSession::fail(std::string error) {
  auto finishing = finish_with_error(context_, session_id_, std::move(error));
  co_await std::move(finishing);
}

asio::awaitable<void> StoreAnswerSession::finish() {
  // No reason is passed, whereas the inactivity watch ends a session through the same function
  // with "silence".
  auto finishing = finish_session_with_reason(context_, session_id_, std::nullopt);
  co_await std::move(finishing);
}

Result<DetectedVoiceQuestion> StoreAnswerSession::resolve_question(DetectedVoiceQuestion question) {
  if (!demo_scenario_id_) return question;
  // The scenario is looked up on each call rather than kept, so one that is gone by now ends the
  // call with the lookup's error.
  Scenario found = KESTRO_TRY(scenario(context_.demo.get(), owner_, project_id_, *demo_scenario_id_));
  question.question = std::move(found.question);
  return question;
}

Status StoreAnswerSession::answer(ai::CaptureBatch batch, std::string_view recognized) {
  // Without an emitter nothing is sent and the caller gets a default Status; otherwise the
  // emitter's own result is returned.
  if (!context_.cloud.voice.emit) return {};
  return context_.cloud.voice.emit(
      kVoiceAnswerEvent, voice_answer_event(project_id_, owner_, batch, recognized, session_id_, demo_scenario_id_));
}

void StoreAnswerSession::progress(std::string_view note_title, std::string_view text) {
  // Unlike answer, this has no way to return a failed emit, so the result is dropped and the
  // stream goes on.
  if (!context_.cloud.voice.emit) return;
  (void)context_.cloud.voice.emit(kVoiceAnswerProgressEvent, voice_answer_progress(session_id_, note_title, text));
}

}  // namespace kestro::voice
