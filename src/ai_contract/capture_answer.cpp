/*
 * Builds the front end's record from a model answer and reads the two kinds of reply straight from
 * JSON text.
 */
#include "src/ai_contract/capture_answer.h"

#include <utility>

namespace kestro::ai {

CaptureBatch capture_batch(ModelCaptureBatch answer, AnalysisSource source, std::string capture_id,
                           std::optional<std::uint64_t> generation_ms) {
  CaptureBatch batch;
  batch.analysis_source = std::move(source);
  batch.capture_id = std::move(capture_id);
  batch.generation_ms = generation_ms;
  // Only the number of ignored regions goes on; their texts are dropped with the answer. Nothing
  // is checked here, so validation must come first.
  batch.ignored_region_count = answer.ignored_regions.size();
  batch.note_title = std::move(answer.note_title);
  batch.status = answer.status;
  batch.summary = std::move(answer.summary);
  batch.tasks = std::move(answer.tasks);
  return batch;
}

Result<ModelCaptureBatch> read_model_capture_batch(std::string_view text) {
  return json::from_text<ModelCaptureBatch>(text);
}

Result<HumanizerCapturePayload> read_humanizer_payload(std::string_view text) {
  return json::from_text<HumanizerCapturePayload>(text);
}

}  // namespace kestro::ai
