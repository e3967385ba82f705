// The model replies of Listen's question detection and live answers, turned into the answer
// coordinator's values: a decision (answer these questions, defer, or none), the one-task answer
// batch of a live answer, and the part of a streaming answer that has arrived. All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/capture_answer.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/errors.h"
#include "src/voice/session/detected_question.h"

namespace kestro::listen_answers {

inline constexpr std::string_view kInvalidAiResult = "INVALID_AI_RESULT";
inline constexpr std::string_view kActionSourceUnavailable = "ACTION_SOURCE_UNAVAILABLE";
using cloud_actions::kResultExpired;

// One detected question, as the model wrote it.
struct ModelVoiceQuestion {
  std::string question;
  std::string note_title;

  static constexpr auto describe() {
    return json::record("ModelVoiceQuestion", json::field(&ModelVoiceQuestion::question, "question"),
                        json::field(&ModelVoiceQuestion::note_title, "noteTitle"));
  }
};

// The reply of a question detection; unknown keys are skipped.
struct ModelVoiceTurn {
  std::string decision;
  std::vector<ModelVoiceQuestion> questions;

  static constexpr auto describe() {
    return json::record("ModelVoiceTurn", json::field(&ModelVoiceTurn::decision, "decision"),
                        json::field(&ModelVoiceTurn::questions, "questions").optional());
  }
};

// The reply of a live answer: the answer alone.
struct ModelVoiceAnswer {
  std::string answer;

  static constexpr auto describe() {
    return json::record("ModelVoiceAnswer", json::field(&ModelVoiceAnswer::answer, "answer")).deny_unknown_fields();
  }
};

using voice::DetectedVoiceQuestion;

// What a detection's reply asks for.
namespace decision {
struct Answer {
  std::vector<DetectedVoiceQuestion> questions;  // never empty
};
struct Defer {};
struct None {};
}  // namespace decision
using VoiceDecision = std::variant<decision::Answer, decision::Defer, decision::None>;

// The result text of a completed question detection, or "INVALID_AI_RESULT".
Result<VoiceDecision> cloud_voice_decision(std::string_view result);

// What a finished live-answer action reported, as far as its answer batch needs it.
struct LiveAnswerResult {
  codec::Uuid action_id;
  std::optional<ai::AnalysisSource> source;
  std::optional<std::string> result;
};

// The one-task batch of a live answer, or "ACTION_SOURCE_UNAVAILABLE", "RESULT_EXPIRED" or
// "INVALID_AI_RESULT" (checked in that order). The answer is kept as received, untrimmed.
Result<ai::CaptureBatch> voice_answer_batch(LiveAnswerResult finished, const DetectedVoiceQuestion& question);

// The same for the finished snapshot of a live-answer action (consumed): its id, source and result.
Result<ai::CaptureBatch> cloud_voice_batch(cloud_actions::ActionSnapshot snapshot, const DetectedVoiceQuestion& question);

// The part of the "answer" string that the streamed text shows so far; none until the text shows
// where that string starts.
std::optional<std::string> partial_answer(std::string_view text);

}  // namespace kestro::listen_answers
