// The answers of a Listen session as the listen pipeline sees them. The pipeline hears the other
// party, records the turns in the session's dialogue and paces the session's cloud actions; what
// the turns are answered with lives above it (src/listen_answers), which implements
// ListenAnswersPort. The shell builds that object once and hands it to every listen context.
//
// For each answered session the pipeline hands the answers an AnswerSession: the operations bound
// to that one session (its action pacing, its status and ends, its demo scenario, its answer
// events), implemented over the Listen store by StoreAnswerSession (answer_session.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/ai_contract/capture_answer.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/execution.h"
#include "src/voice/session/detected_question.h"
#include "src/voice/session/dialogue.h"

namespace kestro::voice {

// One Listen session, as its answers use it.
class AnswerSession {
 public:
  virtual ~AnswerSession() = default;

  // The session id as a UUID.
  virtual codec::Uuid session_uuid() = 0;
  // Whether the session plays a prepared demo scenario.
  virtual bool is_demo() const = 0;
  // Waits until the session's action window of the class admits one more action; an error code
  // when it cannot ("ACTION_CANCELLED" once `stop` is raised or the session is gone).
  virtual asio::awaitable<Status> wait_for_turn(bool auto_answer, async::WatchReceiver<bool> stop) = 0;
  // Counts a finished action in the window of its class.
  virtual asio::awaitable<void> completed_turn(bool auto_answer) = 0;
  // Runs one cloud action of the session to its end, through the session's lease and reconnects.
  // `question`: the detected question of a live answer (none for detections and compressions).
  virtual asio::awaitable<Result<cloud_actions::ActionSnapshot>> run_action(
      cloud_actions::ActionRequest request, async::WatchReceiver<bool> stop, cloud_actions::ProgressSink progress,
      std::optional<DetectedVoiceQuestion> question) = 0;
  // The session's status: its phase, the question answered and the error shown.
  virtual asio::awaitable<void> status(std::string phase, std::optional<std::string> transcript,
                                       std::optional<std::string> error) = 0;
  // Ends the session with `error`.
  virtual asio::awaitable<void> fail(std::string error) = 0;
  // Ends the session as its finish signal asked.
  virtual asio::awaitable<void> finish() = 0;
  // The question to answer for `question`: a demo answers its scenario's scripted question under
  // the detected title; an error code when the scenario is gone.
  virtual Result<DetectedVoiceQuestion> resolve_question(DetectedVoiceQuestion question) = 0;
  // Shows the answer of the question heard as `recognized`.
  virtual Status answer(ai::CaptureBatch batch, std::string_view recognized) = 0;
  // Shows the part of a streaming answer that has arrived.
  virtual void progress(std::string_view note_title, std::string_view text) = 0;
};

// What the answers of one session start with.
struct AnswerRun {
  std::shared_ptr<AnswerSession> session;
  std::string project_id;
  // The session's dialogue: its ledger of turns, earlier answers and prefetched detections.
  SharedDialogue dialogue;
  // Notified when a turn of the other party is recorded.
  std::shared_ptr<async::Notify> turn;
  // The session's stop signal, and its finish signal (raised when the session is to end once the
  // answer under way is shown).
  async::WatchReceiver<bool> stop;
  async::WatchSender<bool> finish;
  // The monotonic and wall times; the dialogue's instants are on its monotonic clock.
  const time::Clock* clock = &time::system_clock();
};

// What a Listen session asks of its answers.
class ListenAnswersPort {
 public:
  virtual ~ListenAnswersPort() = default;

  // The detection context of a project, or the lookup's error unchanged.
  virtual asio::awaitable<Result<std::string>> detection_context(std::string project_id) = 0;
  // The answer context a demo is prepared with: the project's effective context, no question and
  // no earlier turns, the demo material where the project has none of its own; "Could not prepare
  // the answer context" when it cannot be built.
  virtual asio::awaitable<Result<std::string>> demo_answer_context(std::string project_id) = 0;
  // Answers the session's questions; ends after its stop signal, a failure it reports through the
  // session, or its finish.
  virtual asio::awaitable<void> answer_session(AnswerRun run) = 0;
};

}  // namespace kestro::voice
