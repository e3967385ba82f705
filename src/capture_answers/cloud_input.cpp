/*
 * Builds the JSON text for a cloud answer from two kinds of source, a pending capture or a list of
 * questions. Both roads first resolve the project and load its documents on a blocking worker,
 * then fill a CloudInputParts and hand it to the same text builder. The capture road also enters
 * the runtime state, where it checks the capture, builds the text and clears the capture in one
 * step under the lock. The question road leaves the pending capture alone.
 */
#include "src/capture_answers/cloud_input.h"

#include <chrono>
#include <utility>

#include "base/async/task.h"
#include "base/json/json.h"
#include "base/text/unicode.h"
#include "src/ai_contract/session_history.h"
#include "src/context/project_context_store.h"
#include "src/documents/material_cache.h"

namespace kestro::capture_answers {
namespace {

// The effective context of a project with its documents loaded.
struct LoadedProject {
  context::ProjectContext context;
  std::vector<documents::SharedDocument> documents;
};

Result<LoadedProject> load_documents(const context::ResolvedProjectContext& resolved, documents::MaterialCache& cache) {
  documents::SessionContext loaded = KESTRO_TRY(documents::session_context(resolved.context, resolved.documents_directory, cache));
  return LoadedProject{resolved.context, std::move(loaded.documents)};
}

// The job owns the resolved context and a share of the cache, so both stay alive while the worker
// runs it, whatever happens to the caller's copies.
auto document_job(context::ResolvedProjectContext resolved, std::shared_ptr<documents::MaterialCache> cache) {
  return [resolved = std::move(resolved), cache = std::move(cache)] { return load_documents(resolved, *cache); };
}

// The effective context, then its documents on a blocking worker; either's error text.
asio::awaitable<Result<LoadedProject>> load_project(AutopilotContext context, std::string project_id) {
  auto resolving = context.host->resolve_project_context(std::move(project_id));
  auto resolved_result = co_await std::move(resolving);
  // A project that can't be resolved ends here, before any worker is asked to read documents.
  auto resolved = KESTRO_CO_TRY(std::move(resolved_result));
  auto job = document_job(std::move(resolved), context.materials);
  auto loaded = co_await async::run_blocking(std::move(job));
  co_return loaded;
}

// Under the runtime lock: the input of the pending capture `capture_id`, which it consumes. A
// capture that is missing, expired or another one stays as it is.
Result<std::string> consume_pending_capture(AutopilotRuntime& runtime, std::string_view capture_id,
                                            std::chrono::nanoseconds now, const LoadedProject& project,
                                            const std::string& language,
                                            const std::vector<ai::SessionHistoryTurn>& history) {
  if (!runtime.pending_capture) return Err(std::string(kCaptureNotAvailable));
  const PendingCapture& pending = *runtime.pending_capture;
  // The cast drops the fraction, so an age of 2.9 seconds counts as 2; the capture expires once
  // its whole seconds reach the lifetime. Expiry is tested before the id, so an expired capture
  // reports CAPTURE_NOT_AVAILABLE even when the id is wrong too.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - pending.captured_at) >= kPendingCaptureLifetime) {
    return Err(std::string(kCaptureNotAvailable));
  }
  if (pending.id != capture_id) return Err(std::string(kCloudCaptureMismatch));
  std::string input =
      cloud_input_text(capture_input_parts(pending.blocks, language), project.context, project.documents, history);
  // The text must be complete before this reset, because `pending` refers to the very object being
  // destroyed.
  runtime.pending_capture.reset();
  return input;
}

}  // namespace

CloudInputParts capture_input_parts(const std::vector<OcrBlock>& blocks, std::string output_language) {
  CloudInputParts parts;
  parts.ocr = json::to_value(blocks);
  // The job question is the serialized form of the same value sent as "ocr", so the two can't
  // drift apart.
  parts.job_question = json::write_compact(parts.ocr);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Newlines go only between texts: "A" and "B" give "A\nB", and an empty block list leaves the
    // query empty.
    if (i > 0) parts.retrieval_query += '\n';
    parts.retrieval_query += blocks[i].text;
  }
  parts.output_language = std::move(output_language);
  return parts;
}

std::string cloud_input_text(const CloudInputParts& parts, const context::ProjectContext& context,
                             const std::vector<documents::SharedDocument>& documents,
                             const std::vector<ai::SessionHistoryTurn>& history) {
  json::Value input = json::Value::object();
  input["ocr"] = parts.ocr;
  input["output_language"] = parts.output_language;
  input["response_length"] = json::to_value(context.responseLength);
  input["mode"] = json::to_value(context.mode);
  input["custom_instructions"] = context.customInstructions;
  input["job_context"] = context.job.prompt(context.mode, parts.job_question);
  // Excerpts are picked by the plain-text query rather than by the JSON question, within a byte
  // budget.
  input["project_materials"] =
      json::to_value(documents::material_retrieval::select(documents, parts.retrieval_query, documents::kExcerptBudgetBytes));
  input["previous_suggestions"] = ai::history_json(ai::compact_history(history, ai::kCaptureHistoryLimits));
  return json::write_compact(input);
}

asio::awaitable<Result<std::string>> autopilot_cloud_input(AutopilotContext context, std::string capture_id,
                                                           std::string project_id,
                                                           std::vector<ai::SessionHistoryTurn> history) {
  auto loading = load_project(context, std::move(project_id));
  auto loaded = co_await std::move(loading);
  const LoadedProject project = KESTRO_CO_TRY(std::move(loaded));
  const std::string language = context::project_context::resolved_output_language(project.context.language);

  // Read after the documents are loaded, so loading time counts towards the capture's lifetime and
  // a slow load can let it expire.
  const std::chrono::nanoseconds now = context.clock->monotonic();
  // The callback holds references to this coroutine's locals, so it must finish before
  // with_runtime returns.
  auto consume = [&](AutopilotRuntime& runtime) {
    return consume_pending_capture(runtime, capture_id, now, project, language, history);
  };
  Result<std::string> input = context.store->with_runtime(consume);
  co_return input;
}

asio::awaitable<Result<std::string>> autopilot_regeneration_input(AutopilotContext context, std::string project_id,
                                                                  std::vector<std::string> questions,
                                                                  std::vector<ai::SessionHistoryTurn> history) {
  // Runs before the project is loaded, so refused questions cost no document work.
  std::string ocr_text = KESTRO_CO_TRY(regeneration_ocr(questions));

  auto loading = load_project(context, std::move(project_id));
  auto loaded = co_await std::move(loading);
  const LoadedProject project = KESTRO_CO_TRY(std::move(loaded));

  CloudInputParts parts;
  // Parsed back so that "ocr" is a JSON array and not a quoted string. There is no error path
  // here: the line relies on regeneration_ocr having returned valid JSON.
  parts.ocr = json::parse(ocr_text).value();
  parts.job_question = ocr_text;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) parts.retrieval_query += '\n';
    parts.retrieval_query += questions[i];
  }
  parts.output_language = context::project_context::resolved_output_language(project.context.language);
  co_return cloud_input_text(parts, project.context, project.documents, history);
}

}  // namespace kestro::capture_answers
