/*
 * Ties the answer coordinator to one listen session by passing each request to the voice store,
 * the platform session, the event emitter or the shell's services. Operations on the platform
 * session first find it by the stored id and then call the free function that does the work. A
 * turn is awaited, an action is run for it, its reply is read through the services, and the answer
 * or its progress goes out as an event. The fields set at construction are not changed afterwards,
 * so they are copied into calls and never moved out.
 */
#include "src/voice/coordinator_host.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "src/voice/cloud.h"
#include "src/voice/demo_store.h"
#include "src/voice/stop.h"
#include "src/voice/voice_status.h"

namespace kestro::voice {

json::Value voice_answer_progress(std::string_view session_id, std::string_view note_title, std::string_view text) {
  return json::Value{{"sessionId", session_id}, {"noteTitle", note_title}, {"text", text}};
}

json::Value voice_answer_event(std::string_view project_id, const std::optional<codec::Uuid>& owner,
                               const ai::CaptureBatch& batch, std::string_view recognized_text,
                               std::string_view session_id, const std::optional<std::string>& demo_scenario_id) {
  // A missing owner or demo scenario is sent as null, so the event has the same keys for ordinary
  // and demo sessions.
  return json::Value{{"projectId", project_id},
                     {"owner", owner ? json::Value(owner->to_string()) : json::Value(nullptr)},
                     {"batch", json::to_value(batch)},
                     {"recognizedText", recognized_text},
                     {"sessionId", session_id},
                     {"demoScenarioId", demo_scenario_id ? json::Value(*demo_scenario_id) : json::Value(nullptr)}};
}

// Takes the services by shared pointer value, so they and the stored function outlive the
// suspended building even if the caller lets go of its own pointer.
asio::awaitable<Result<std::string>> voice_context(std::shared_ptr<AnswerServices> services, std::string project_id,
                                                   std::string question,
                                                   std::vector<ai::SessionHistoryTurn> earlier, bool demo) {
  if (!services || !services->answer_context) co_return Err(std::string(kAnswerContextUnavailable));
  auto building = services->answer_context(std::move(project_id), std::move(question), std::move(earlier), demo);
  co_return co_await std::move(building);
}

// The services may be null: the operations that test for them answer with an error code in that
// case.
DesktopHost::DesktopHost(ListenContext context, std::shared_ptr<AnswerServices> services, std::string session_id,
                         std::string project_id, std::optional<std::string> demo_scenario_id, codec::Uuid owner)
    : context_(std::move(context)),
      services_(std::move(services)),
      session_id_(std::move(session_id)),
      project_id_(std::move(project_id)),
      demo_scenario_id_(std::move(demo_scenario_id)),
      owner_(owner) {}

// Parses the stored text on each call. Text that is no UUID breaks the promise made at the start,
// and the process is aborted because the caller has no error path to take.
codec::Uuid DesktopHost::session_uuid() {
  Result<codec::Uuid> parsed = codec::Uuid::parse(session_id_);
  if (!parsed.ok()) {
    std::fprintf(stderr, "kestro: the listen session id is not a UUID\n");
    std::abort();
  }
  return *parsed;
}

asio::awaitable<Result<std::string>> DesktopHost::answer_context(std::string question,
                                                                 std::vector<ai::SessionHistoryTurn> earlier) {
  // The project id and services are copied because the host builds a context for more than one
  // question; the demo flag follows from the scenario id alone.
  auto building = voice_context(services_, project_id_, std::move(question), std::move(earlier), is_demo());
  co_return co_await std::move(building);
}

asio::awaitable<Status> DesktopHost::wait_for_turn(bool auto_answer, async::WatchReceiver<bool> stop) {
  auto finding = current_cloud(context_.cloud.voice.store, session_id_);
  std::shared_ptr<CloudSession> session = co_await std::move(finding);
  // A session that is gone looks the same to the caller as a cancelled action, so it needs no
  // separate case for it.
  if (!session) co_return Err(std::string(kActionCancelled));
  // The qualifier is needed: inside this class the bare name finds the member, not the free
  // function. The same holds for completed_turn and run_action below.
  auto waiting = voice::wait_for_turn(std::move(session), std::move(stop), auto_answer, context_.cloud.voice.clock);
  co_return co_await std::move(waiting);
}

asio::awaitable<void> DesktopHost::completed_turn(bool auto_answer) {
  auto finding = current_cloud(context_.cloud.voice.store, session_id_);
  std::shared_ptr<CloudSession> session = co_await std::move(finding);
  // With the session gone there is no pacing left to update, so the turn is dropped silently.
  if (!session) co_return;
  auto counting = voice::completed_turn(std::move(session), auto_answer, context_.cloud.voice.clock);
  co_await std::move(counting);
}

// Runs one action in the session. The recovery data is filled only when a question is given; a
// call without one passes none on.
asio::awaitable<Result<cloud_actions::ActionSnapshot>> DesktopHost::run_action(
    cloud_actions::ActionRequest request, async::WatchReceiver<bool> stop, cloud_actions::ProgressSink progress,
    std::optional<DetectedVoiceQuestion> question) {
  std::optional<cloud_actions::VoiceRecovery> recovery;
  if (question) {
    cloud_actions::VoiceRecovery data;
    // The scenario id is copied as it is, so an ordinary session leaves it empty here.
    data.demo_scenario_id = demo_scenario_id_;
    data.project_id = project_id_;
    data.note_title = question->note_title;
    data.question = question->question;
    recovery = std::move(data);
  }
  auto finding = current_cloud(context_.cloud.voice.store, session_id_);
  std::shared_ptr<CloudSession> session = co_await std::move(finding);
  // A missing session, missing services and an empty executor all give the same cancelled code,
  // and the request is not started.
  if (!session || !services_ || !services_->execute) co_return Err(std::string(kActionCancelled));
  auto running = voice::run_action(std::move(session), context_.cloud, services_->execute, std::move(request),
                                   std::move(recovery), std::move(stop), std::move(progress));
  co_return co_await std::move(running);
}

asio::awaitable<void> DesktopHost::status(std::string phase, std::optional<std::string> transcript,
                                          std::optional<std::string> error) {
  // Makes no lookup of its own: update_status receives the voice context and the session id and
  // decides from them.
  auto updating = update_status(context_.cloud.voice, session_id_, std::move(phase), std::move(transcript),
                                std::move(error));
  co_await std::move(updating);
}

asio::awaitable<void> DesktopHost::fail(std::string error) {
  auto finishing = finish_with_error(context_, session_id_, std::move(error));
  co_await std::move(finishing);
}

asio::awaitable<void> DesktopHost::finish() {
  // No reason is given here, unlike in fail, which hands its error on as the cause of the ending.
  auto finishing = finish_session_with_reason(context_, session_id_, std::nullopt);
  co_await std::move(finishing);
}

asio::awaitable<Result<std::string>> DesktopHost::project_detection_context() {
  if (!services_ || !services_->detection_context) co_return Err(std::string(kAnswerContextUnavailable));
  auto building = services_->detection_context(project_id_);
  co_return co_await std::move(building);
}

// In a demo the scripted text replaces what the model detected, while the note title and other
// fields stay as detected. Outside a demo the question comes back unchanged, and the services are
// not needed.
Result<DetectedVoiceQuestion> DesktopHost::resolve_question(DetectedVoiceQuestion question) {
  if (!demo_scenario_id_) return question;
  if (!services_ || !services_->demo_question) return Err(std::string(kDemoNotReady));
  Result<std::string> scripted = services_->demo_question(owner_, project_id_, *demo_scenario_id_);
  // The demo's own code goes up unchanged, so the caller can tell it from the not-ready code
  // above.
  if (!scripted.ok()) return Err(std::move(scripted).error());
  question.question = std::move(scripted).value();
  return question;
}

Status DesktopHost::answer(ai::CaptureBatch batch, std::string_view recognized) {
  // Without an emitter the answer counts as delivered; with one, the emitter's status is returned.
  if (!context_.cloud.voice.emit) return {};
  return context_.cloud.voice.emit(
      kVoiceAnswerEvent, voice_answer_event(project_id_, owner_, batch, recognized, session_id_, demo_scenario_id_));
}

// Returns nothing, so a failed emit of a progress event is ignored, whereas answer reports its
// failure.
void DesktopHost::progress(std::string_view note_title, std::string_view text) {
  if (!context_.cloud.voice.emit) return;
  (void)context_.cloud.voice.emit(kVoiceAnswerProgressEvent, voice_answer_progress(session_id_, note_title, text));
}

Result<VoiceDecision> DesktopHost::voice_decision(std::string_view result) { return services_->decision(result); }

Result<ai::CaptureBatch> DesktopHost::voice_batch(cloud_actions::ActionSnapshot snapshot,
                                                  const DetectedVoiceQuestion& question) {
  return services_->batch(std::move(snapshot), question);
}

std::optional<std::string> DesktopHost::partial_answer(std::string_view streamed) {
  return services_->partial_answer(streamed);
}

// The log is optional: without a record function the event is dropped.
void DesktopHost::record(json::Value event) {
  if (services_->record) services_->record(std::move(event));
}

}  // namespace kestro::voice
