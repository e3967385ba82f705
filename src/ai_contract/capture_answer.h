// The records every AI answer of a screen capture obeys: what the model must return
// (ModelCaptureBatch with its tasks and quizzes), what the front end receives for an answered
// capture (CaptureBatch with the AnalysisSource that produced it), the session history sent with
// requests, and the reply of the own-key prose-finalization pass.
//
// The model's records are strict (an unknown key refuses the whole answer); the source, the
// history turn and the prose-finalization records skip unknown keys. Writers emit every field in
// the declared order, absent records as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/ai_provider.h"
#include "src/ai_contract/quiz_answer.h"

namespace kestro::ai {

enum class CaptureStatus { kOk, kNeedsRecapture, kTextOnly };

enum class CaptureTaskKind { kSpoken, kQuiz, kCode, kMath, kWriting, kAnalysis, kGeneral };

// How an own-key capture request presented the capture to the model.
enum class CaptureInputStrategy { kOcrOnly, kVisionDirect, kVisionFallback };

// One answered task. "type" is read in place of "kind"; both at once is a repeated field.
struct CaptureTask {
  std::optional<QuizAnswer> quiz;
  std::string id;
  std::string title;
  CaptureTaskKind kind = CaptureTaskKind::kGeneral;
  std::string question;
  std::string answer;

  static constexpr auto describe() {
    using T = CaptureTask;
    return json::record("CaptureTask", json::field(&T::quiz, "quiz"), json::field(&T::id, "id"),
                        json::field(&T::title, "title"), json::field(&T::kind, "kind").alias("type"),
                        json::field(&T::question, "question"), json::field(&T::answer, "answer"))
        .deny_unknown_fields();
  }
};

// The model's answer to one capture. Only read, never written; a missing "ignoredRegions" reads
// as empty, a null one is refused.
struct ModelCaptureBatch {
  CaptureStatus status = CaptureStatus::kOk;
  std::string summary;
  std::string note_title;
  std::vector<CaptureTask> tasks;
  std::vector<std::string> ignored_regions;

  static constexpr auto describe() {
    using B = ModelCaptureBatch;
    return json::record("ModelCaptureBatch", json::field(&B::status, "status"), json::field(&B::summary, "summary"),
                        json::field(&B::note_title, "noteTitle"), json::field(&B::tasks, "tasks"),
                        json::field(&B::ignored_regions, "ignoredRegions").optional())
        .deny_unknown_fields();
  }
};

// Which provider and model produced an answer.
struct AnalysisSource {
  std::string model;
  AiProvider provider = AiProvider::kGroq;

  static constexpr auto describe() {
    return json::record("AnalysisSource", json::field(&AnalysisSource::model, "model"),
                        json::field(&AnalysisSource::provider, "provider"));
  }
};

// One answered capture as the front end receives it; built only from a validated
// ModelCaptureBatch, written as compact JSON.
struct CaptureBatch {
  AnalysisSource analysis_source;
  std::string capture_id;
  // Milliseconds taken to produce the answer; null when the caller does not know.
  std::optional<std::uint64_t> generation_ms;
  std::uint64_t ignored_region_count = 0;
  std::string note_title;
  CaptureStatus status = CaptureStatus::kOk;
  std::string summary;
  std::vector<CaptureTask> tasks;

  static constexpr auto describe() {
    using B = CaptureBatch;
    return json::record("CaptureBatch", json::field(&B::analysis_source, "analysisSource"),
                        json::field(&B::capture_id, "captureId"), json::field(&B::generation_ms, "generationMs"),
                        json::field(&B::ignored_region_count, "ignoredRegionCount"),
                        json::field(&B::note_title, "noteTitle"), json::field(&B::status, "status"),
                        json::field(&B::summary, "summary"), json::field(&B::tasks, "tasks"));
  }
};

// The CaptureBatch of a validated model answer.
CaptureBatch capture_batch(ModelCaptureBatch answer, AnalysisSource source, std::string capture_id,
                           std::optional<std::uint64_t> generation_ms);

// An earlier question and its answer in the current session, oldest first in a history.
struct SessionHistoryTurn {
  std::string question;
  std::string answer;

  friend bool operator==(const SessionHistoryTurn&, const SessionHistoryTurn&) = default;

  static constexpr auto describe() {
    return json::record("SessionHistoryTurn", json::field(&SessionHistoryTurn::question, "question"),
                        json::field(&SessionHistoryTurn::answer, "answer"));
  }
};

// A task of the prose-finalization reply; unlike CaptureTask it takes no "type".
struct HumanizerCaptureTask {
  std::string id;
  CaptureTaskKind kind = CaptureTaskKind::kGeneral;
  std::string title;
  std::string answer;

  static constexpr auto describe() {
    using T = HumanizerCaptureTask;
    return json::record("HumanizerCaptureTask", json::field(&T::id, "id"), json::field(&T::kind, "kind"),
                        json::field(&T::title, "title"), json::field(&T::answer, "answer"));
  }
};

// The reply of the prose-finalization pass, which rewrites an answer's prose but not its shape.
struct HumanizerCapturePayload {
  std::string summary;
  std::string note_title;
  std::vector<HumanizerCaptureTask> tasks;

  static constexpr auto describe() {
    using P = HumanizerCapturePayload;
    return json::record("HumanizerCapturePayload", json::field(&P::summary, "summary"),
                        json::field(&P::note_title, "noteTitle"), json::field(&P::tasks, "tasks"));
  }
};

// The model's reply text on the cloud road, read directly: a repeated key, an unknown key or
// anything after the answer refuses it.
Result<ModelCaptureBatch> read_model_capture_batch(std::string_view text);

// The prose-finalization reply, read directly from its text.
Result<HumanizerCapturePayload> read_humanizer_payload(std::string_view text);

}  // namespace kestro::ai

template <>
struct kestro::json::Describe<kestro::ai::CaptureStatus> {
  static constexpr auto describe() {
    using S = kestro::ai::CaptureStatus;
    return json::enumeration("CaptureStatus", json::named(S::kOk, "ok"),
                             json::named(S::kNeedsRecapture, "needs_recapture"), json::named(S::kTextOnly, "text_only"));
  }
};

template <>
struct kestro::json::Describe<kestro::ai::CaptureTaskKind> {
  static constexpr auto describe() {
    using K = kestro::ai::CaptureTaskKind;
    return json::enumeration("CaptureTaskKind", json::named(K::kSpoken, "spoken"), json::named(K::kQuiz, "quiz"),
                             json::named(K::kCode, "code"), json::named(K::kMath, "math"),
                             json::named(K::kWriting, "writing"), json::named(K::kAnalysis, "analysis"),
                             json::named(K::kGeneral, "general"));
  }
};

template <>
struct kestro::json::Describe<kestro::ai::CaptureInputStrategy> {
  static constexpr auto describe() {
    using S = kestro::ai::CaptureInputStrategy;
    return json::enumeration("CaptureInputStrategy", json::named(S::kOcrOnly, "ocr_only"),
                             json::named(S::kVisionDirect, "vision_direct"),
                             json::named(S::kVisionFallback, "vision_fallback"));
  }
};
