// One Listen session as its answers use it in the running application: StoreAnswerSession binds the
// session to the Listen store and its platform session, to the cloud-action executor, to the
// session's endings, to the demo's scenarios and to the windows' answer events.
//
// Every session-bound operation looks the session up afresh by its id: once the session has ended
// or been replaced, wait_for_turn and run_action answer "ACTION_CANCELLED" and completed_turn,
// status, fail and finish do nothing. The other operations keep working with the fixed fields, so
// an answer under way when the session stopped is still shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/capture_answer.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/execution.h"
#include "src/voice/session/answer_port.h"
#include "src/voice/session/listen_context.h"

namespace kestro::voice {

inline constexpr std::string_view kVoiceAnswerEvent = "voice-answer";
inline constexpr std::string_view kVoiceAnswerProgressEvent = "voice-answer-progress";

// {"sessionId", "noteTitle", "text"}.
json::Value voice_answer_progress(std::string_view session_id, std::string_view note_title, std::string_view text);

// {"projectId", "owner", "batch", "recognizedText", "sessionId", "demoScenarioId"}.
json::Value voice_answer_event(std::string_view project_id, const std::optional<codec::Uuid>& owner,
                               const ai::CaptureBatch& batch, std::string_view recognized_text,
                               std::string_view session_id, const std::optional<std::string>& demo_scenario_id);

class StoreAnswerSession final : public AnswerSession {
 public:
  StoreAnswerSession(ListenContext context, std::string session_id, std::string project_id,
                     std::optional<std::string> demo_scenario_id, codec::Uuid owner);

  // The session id as a UUID; the start always makes a valid one.
  codec::Uuid session_uuid() override;
  bool is_demo() const override { return demo_scenario_id_.has_value(); }
  asio::awaitable<Status> wait_for_turn(bool auto_answer, async::WatchReceiver<bool> stop) override;
  asio::awaitable<void> completed_turn(bool auto_answer) override;
  asio::awaitable<Result<cloud_actions::ActionSnapshot>> run_action(
      cloud_actions::ActionRequest request, async::WatchReceiver<bool> stop, cloud_actions::ProgressSink progress,
      std::optional<DetectedVoiceQuestion> question) override;
  asio::awaitable<void> status(std::string phase, std::optional<std::string> transcript,
                               std::optional<std::string> error) override;
  asio::awaitable<void> fail(std::string error) override;
  asio::awaitable<void> finish() override;
  // A demo's question is the one its prepared scenario speaks.
  Result<DetectedVoiceQuestion> resolve_question(DetectedVoiceQuestion question) override;
  Status answer(ai::CaptureBatch batch, std::string_view recognized) override;
  void progress(std::string_view note_title, std::string_view text) override;

 private:
  ListenContext context_;
  std::string session_id_;
  std::string project_id_;
  std::optional<std::string> demo_scenario_id_;
  codec::Uuid owner_;
};

}  // namespace kestro::voice
