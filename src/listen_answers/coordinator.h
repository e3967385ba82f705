// The answer coordinator of a listen session: the task that turns the other party's turns into
// answers. It waits until the other party has paused, asks the platform whether the unanswered
// turns hold a question (or takes the detection that went out with the last turn's
// transcription), answers each new question with a streamed live answer, remembers what it
// answered, and has older turns compressed while the conversation is quiet. One
// "voice_detection_decision" line per detection goes to the performance log.
//
// The coordinator knows nothing of windows, files or the network: the session's operations go
// through its voice::AnswerSession, the project's contexts and the performance log through its
// CoordinatorHost. It reads the model's replies itself (voice_decisions.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/ai_contract/session_history.h"
#include "src/voice/session/answer_port.h"
#include "src/voice/cloud/cloud_outcome.h"
#include "src/voice/session/dialogue.h"

namespace kestro::listen_answers {

inline constexpr std::string_view kDetectionDecisionEvent = "voice_detection_decision";
inline constexpr std::string_view kFinalCapacity = "capacity";
inline constexpr std::string_view kFinalQuiet = "quiet";

// Pacing of the coordinator.
inline constexpr std::chrono::milliseconds kContinuationWait{1500};
inline constexpr std::chrono::seconds kPatientWait{24};
inline constexpr std::chrono::seconds kDeferralQuiet{5};
inline constexpr std::chrono::seconds kCompressionQuiet{10};
inline constexpr std::chrono::seconds kCompressionSpacing{60};
inline constexpr std::chrono::milliseconds kProgressInterval{50};

// What the coordinator of one session asks beyond the session: the contexts of its project and the
// performance log.
class CoordinatorHost {
 public:
  virtual ~CoordinatorHost() = default;

  // The detection context of the session's project, or the error that ends the session.
  virtual asio::awaitable<Result<std::string>> project_detection_context() = 0;
  // The context of a live answer to `question` after the `earlier` answers of the session, or the
  // error that ends the session.
  virtual asio::awaitable<Result<std::string>> answer_context(std::string question,
                                                              std::vector<ai::SessionHistoryTurn> earlier) = 0;
  // Appends an event to the performance log.
  virtual void record(json::Value event) = 0;
};

// The classification of a failed run_action: worth one more attempt, the AI unavailable for this
// request, or an error that ends the session.
// None: the code ends the session.
std::optional<voice::CloudOutcome> error_outcome(std::string code);

// Waits before retrying after `code`: 5 s for "RATE_LIMITED", 1 s for "SERVICE_UNAVAILABLE" and
// "ACTION_SLOT_BUSY", none otherwise. False when the session stopped.
asio::awaitable<bool> pause_before_retry(std::string code, async::WatchReceiver<bool> stop);

// The "voice_detection_decision" event of one detection.
struct DetectionRecord {
  std::int64_t timestamp_unix_ms = 0;
  codec::Uuid session_id;
  codec::Uuid action_id;
  std::string decision;
  std::size_t question_count = 0;
  voice::PendingWindow window;
  std::optional<std::string> final_reason;
  std::optional<std::int64_t> deferred_for_ms;
  std::int64_t request_ms = 0;
  std::optional<std::string> error_code;
};
json::Value detection_record(const DetectionRecord& record);

// The coordinator task of one session; ends after the stop signal, the session's fail or its
// finish. `clock` gives the monotonic and wall times; the dialogue's instants are on its monotonic
// clock.
asio::awaitable<void> run_coordinator(std::shared_ptr<voice::AnswerSession> session,
                                      std::shared_ptr<CoordinatorHost> host, voice::SharedDialogue dialogue,
                                      std::shared_ptr<async::Notify> turn, async::WatchReceiver<bool> stop,
                                      async::WatchSender<bool> finish, const time::Clock* clock);

}  // namespace kestro::listen_answers
