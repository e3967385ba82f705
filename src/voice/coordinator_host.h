// The answer coordinator's host in the running application: DesktopHost binds one listen session
// to the voice store and its platform session, to the cloud-action executor, to the session's
// endings and to the windows' answer events. What lives above the listen pipeline (the project's
// contexts, the demo scenarios, the reading of the model's replies, the performance log) comes
// through AnswerServices, which the shell fills.
//
// Every session-bound operation looks the session up afresh by its id: once the session has ended
// or been replaced, wait_for_turn and run_action answer "ACTION_CANCELLED" and completed_turn,
// status, fail and finish do nothing. The other operations keep working with the host's fixed
// fields, so an answer under way when the session stopped is still shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/capture_answer.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/execution.h"
#include "src/voice/action_pacing.h"
#include "src/voice/coordinator.h"
#include "src/voice/listen_context.h"

namespace kestro::voice {

inline constexpr std::string_view kVoiceAnswerEvent = "voice-answer";
inline constexpr std::string_view kVoiceAnswerProgressEvent = "voice-answer-progress";
inline constexpr std::string_view kAnswerContextUnavailable = "Could not prepare the answer context";

// What the coordinator asks of the parts of the application above the listen pipeline.
struct AnswerServices {
  // Runs one cloud action of the owner to its end (the desktop-owned run).
  ActionExecutor execute;
  // The detection context of a project, or the lookup's error unchanged.
  std::function<asio::awaitable<Result<std::string>>(std::string project_id)> detection_context;
  // The context of a live answer: the project's effective context is resolved where the project
  // contexts do their file work, then the text is built on a blocking worker. The resolution's or
  // the loader's error, or kAnswerContextUnavailable when the building could not complete.
  std::function<asio::awaitable<Result<std::string>>(std::string project_id, std::string question,
                                                     std::vector<ai::SessionHistoryTurn> earlier, bool demo)>
      answer_context;
  // The scripted question of a prepared demo scenario, or the demo's error code.
  std::function<Result<std::string>(const codec::Uuid& owner, const std::string& project_id,
                                    const std::string& scenario_id)>
      demo_question;
  // The reading of the model's replies.
  std::function<Result<VoiceDecision>(std::string_view result)> decision;
  std::function<Result<ai::CaptureBatch>(cloud_actions::ActionSnapshot, const DetectedVoiceQuestion&)> batch;
  std::function<std::optional<std::string>(std::string_view streamed)> partial_answer;
  // Appends an event to the performance log.
  std::function<void(json::Value event)> record;
};

// {"sessionId", "noteTitle", "text"}.
json::Value voice_answer_progress(std::string_view session_id, std::string_view note_title, std::string_view text);

// {"projectId", "owner", "batch", "recognizedText", "sessionId", "demoScenarioId"}.
json::Value voice_answer_event(std::string_view project_id, const std::optional<codec::Uuid>& owner,
                               const ai::CaptureBatch& batch, std::string_view recognized_text,
                               std::string_view session_id, const std::optional<std::string>& demo_scenario_id);

// The context text of a live answer (AnswerServices::answer_context); "Could not prepare the
// answer context" without a builder.
asio::awaitable<Result<std::string>> voice_context(std::shared_ptr<AnswerServices> services, std::string project_id,
                                                   std::string question,
                                                   std::vector<ai::SessionHistoryTurn> earlier, bool demo);

class DesktopHost {
 public:
  DesktopHost(ListenContext context, std::shared_ptr<AnswerServices> services, std::string session_id,
              std::string project_id, std::optional<std::string> demo_scenario_id, codec::Uuid owner);

  // The session id as a UUID; the start always makes a valid one.
  codec::Uuid session_uuid();
  asio::awaitable<Result<std::string>> answer_context(std::string question, std::vector<ai::SessionHistoryTurn> earlier);
  asio::awaitable<Status> wait_for_turn(bool auto_answer, async::WatchReceiver<bool> stop);
  asio::awaitable<void> completed_turn(bool auto_answer);
  asio::awaitable<Result<cloud_actions::ActionSnapshot>> run_action(cloud_actions::ActionRequest request,
                                                                    async::WatchReceiver<bool> stop,
                                                                    cloud_actions::ProgressSink progress,
                                                                    std::optional<DetectedVoiceQuestion> question);
  asio::awaitable<void> status(std::string phase, std::optional<std::string> transcript,
                               std::optional<std::string> error);
  asio::awaitable<void> fail(std::string error);
  asio::awaitable<void> finish();
  bool is_demo() const { return demo_scenario_id_.has_value(); }
  asio::awaitable<Result<std::string>> project_detection_context();
  Result<DetectedVoiceQuestion> resolve_question(DetectedVoiceQuestion question);
  Status answer(ai::CaptureBatch batch, std::string_view recognized);
  void progress(std::string_view note_title, std::string_view text);

  Result<VoiceDecision> voice_decision(std::string_view result);
  Result<ai::CaptureBatch> voice_batch(cloud_actions::ActionSnapshot snapshot, const DetectedVoiceQuestion& question);
  std::optional<std::string> partial_answer(std::string_view streamed);
  void record(json::Value event);

 private:
  ListenContext context_;
  std::shared_ptr<AnswerServices> services_;
  std::string session_id_;
  std::string project_id_;
  std::optional<std::string> demo_scenario_id_;
  codec::Uuid owner_;
};

}  // namespace kestro::voice
