/*
 * Two coroutines turn recognised screen text or chosen questions into a CaptureBatch, and both
 * send their prompts through request_capture_batch. They check the account, prepare the session,
 * resolve the provider with its effort, gather grounding text, and put what the requests share
 * into one CaptureBatchRequester. A reply that fails parsing or the language check is asked for
 * once more before the failure reaches the caller. The capture path adds cancellation, a fallback
 * that sends the screenshot, timings and an event. Errors leave early through the KESTRO_TRY
 * macros, so the order of the steps decides what has already happened when one fails.
 */
#include "src/capture_answers/own_key_answers.h"

#include <chrono>
#include <functional>
#include <utility>

#include "base/async/task.h"
#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "base/text/unicode.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"
#include "src/ai/system_language_detector.h"
#include "src/ai_contract/answer_validation.h"
#include "src/ai_contract/session_history.h"
#include "src/capture_answers/analysis_cancellation.h"
#include "src/capture_answers/capture_profile.h"
#include "src/capture_answers/capture_prompts.h"
#include "src/capture_answers/completion_request.h"
#include "src/capture_answers/regeneration_ocr.h"
#include "src/capture_answers/session_preparation.h"
#include "src/documents/material_cache.h"

namespace kestro::capture_answers {
namespace {

// The model that reads no images: its requests stay on the recognised text.
bool reads_no_images(const ai::ResolvedAiProvider& provider) {
  // Both parts must match: the same model name under another provider counts as able to read
  // images.
  return provider.provider == ai::AiProvider::kGroq && provider.model == "openai/gpt-oss-20b";
}

std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) {
  // The cast drops the fraction, so 1,999,999 ns gives 1 ms. A negative span becomes 0, because
  // converting it to unsigned would turn -1 into a huge count.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A reply read strictly into an answer, then checked for its language.
Result<ai::ModelCaptureBatch> accepted_answer(const CaptureBatchRequester& requester, std::string_view reply) {
  // Parsing comes first, since the language check needs a parsed answer. Whichever step fails, its
  // error text is what request_capture_batch puts into the retry prompt.
  ai::ModelCaptureBatch answer = KESTRO_TRY(ai::parse_capture_batch(requester.provider.provider, reply));
  KESTRO_TRY(ai::validate_capture_output_language(requester.output_language, answer, *requester.detector));
  return answer;
}

// The requester and the screenshot are const here and stay intact, because a validation retry
// builds its inputs from the same ones. The prompt and the stage differ per request, so they are
// moved in.
CompletionInputs completion_inputs(const CaptureBatchRequester& requester, std::string user_prompt, std::string stage,
                                   const std::optional<std::string>& screenshot, std::uint32_t budget) {
  CompletionInputs inputs;
  inputs.provider = requester.provider;
  inputs.system_prompt = requester.system_prompt;
  inputs.user_prompt = std::move(user_prompt);
  inputs.reasoning_effort = requester.reasoning_effort;
  inputs.operation_id = requester.operation_id;
  inputs.stage = std::move(stage);
  inputs.progress = requester.progress;
  inputs.image = screenshot;
  inputs.max_output_tokens = budget;
  return inputs;
}

// The reasoning effort in force, or the default thinking level where the model has none.
asio::awaitable<Result<std::string>> reasoning_effort(AutopilotContext context) {
  // The lambda captures the host by value, so the job on the worker refers to nothing in this
  // coroutine's frame.
  auto read = [host = context.host] { return host->active_reasoning_effort(); };
  auto effort_result = co_await async::run_blocking(std::move(read));
  auto effort = KESTRO_CO_TRY(std::move(effort_result));
  co_return effort.value_or(std::string(default_thinking_level));
}

// The provider an answer goes to, and the reasoning effort it is asked with.
struct ModelChoice {
  ai::ResolvedAiProvider provider;
  std::string effort;
};

// The lookups run one after the other: a provider error returns before the effort is read.
asio::awaitable<Result<ModelChoice>> model_choice(AutopilotContext context) {
  auto providing = active_provider_configuration(context);
  auto provided_result = co_await std::move(providing);
  auto provided = KESTRO_CO_TRY(std::move(provided_result));
  auto reading = reasoning_effort(context);
  auto effort_result = co_await std::move(reading);
  auto effort = KESTRO_CO_TRY(std::move(effort_result));
  co_return ModelChoice{std::move(provided), std::move(effort)};
}

// The job runs on another thread, so it owns the resolved context, the query and the lead instead
// of referring to the caller's. The shared pointer keeps the material cache alive until the job is
// done.
std::function<Result<std::string>()> answer_context_job(context::ResolvedProjectContext resolved, std::string query,
                                                       std::string lead, std::shared_ptr<documents::MaterialCache> cache) {
  return [resolved = std::move(resolved), query = std::move(query), lead = std::move(lead), cache = std::move(cache)] {
    return project_answer_context(resolved, query, lead, *cache);
  };
}

// The lead, job block and document excerpts for `query`: the effective context is resolved
// again, the excerpts chosen on a blocking worker.
asio::awaitable<Result<std::string>> answer_context(AutopilotContext context, std::string project_id,
                                                    std::string query, std::string lead) {
  auto resolving = context.host->resolve_project_context(std::move(project_id));
  auto resolved_result = co_await std::move(resolving);
  auto resolved = KESTRO_CO_TRY(std::move(resolved_result));
  auto build = answer_context_job(std::move(resolved), query, lead, context.materials);
  auto built = co_await async::run_blocking(std::move(build));
  // The Result is passed on unopened, so an error from the job reaches the caller as it is.
  co_return built;
}

// The session's own system prompt is not read here: the callers pass it to answer_context as the
// lead, so it arrives inside `grounding`. The solver prompt is built around that, and the rules
// for response length and mode are applied to the result.
std::string final_system_prompt(std::string_view grounding, const PreparedSession& session,
                                const ai::ResolvedAiProvider& provider) {
  return with_final_answer_rules(
      capture_solver_system_prompt(grounding, session.output_language, provider.structured_output),
      session.response_length, session.mode);
}

// The newline goes between blocks, not after the last: "a" and "b" give "a\nb", and no blocks give
// an empty string. An empty block still gets its separator, so "a", "" and "b" give "a\n\nb".
std::string joined_texts(const std::vector<OcrBlock>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += '\n';
    out += blocks[i].text;
  }
  return out;
}

// One block that is not blank is enough. No blocks, or blocks of white space alone, count as no
// text, which lets the first request go out with the screenshot.
bool has_text(const std::vector<OcrBlock>& blocks) {
  for (const OcrBlock& block : blocks) {
    if (!text::is_blank(block.text)) return true;
  }
  return false;
}

ai::AnalysisSource source_of(const ai::ResolvedAiProvider& provider) {
  return ai::AnalysisSource{provider.model, provider.provider};
}

void record_event(const CompletionTransport& transport, json::Value event) {
  // With no record callback set the event is dropped, and the answer goes ahead unchanged.
  if (transport.record) transport.record(std::move(event));
}

// The checks an answer passes again after the prose-finalization stage, worded for that stage.
Status final_checks(const CaptureBatchRequester& requester, const ai::ModelCaptureBatch& answer) {
  const std::string label(ai::label(requester.provider.provider));
  // Language is tested first, so an answer that fails both checks is reported as a language
  // change. The message joins the provider's label, the stage wording and the checker's own error.
  if (Status language = ai::validate_capture_output_language(requester.output_language, answer, *requester.detector);
      !language.ok()) {
    return Err(label + std::string(kChangedLanguageInFinalization) + language.error());
  }
  if (Status valid = ai::validate_capture_batch(answer); !valid.ok()) {
    return Err(label + std::string(kInvalidAfterFinalization) + valid.error());
  }
  return {};
}

// Steps of a capture answer after its registration as the running analysis.
asio::awaitable<Result<ai::CaptureBatch>> answer_capture(AutopilotContext context,
                                                         std::optional<CaptureProgressSink> progress,
                                                         std::string capture_id, std::string project_id,
                                                         std::vector<ai::SessionHistoryTurn> history) {
  const time::Clock& clock = *context.clock;
  auto checking = context.host->account_me();
  Status account = co_await std::move(checking);
  KESTRO_CO_TRY(std::move(account));

  // Taken after the account check, so the time spent there appears in none of the reported
  // durations.
  const std::chrono::nanoseconds analysis_start = clock.monotonic();
  const std::chrono::nanoseconds preparation_start = clock.monotonic();
  auto preparing = prepare_session(context, project_id);
  auto prepared = co_await std::move(preparing);
  const PreparedSession session = KESTRO_CO_TRY(std::move(prepared));
  // Fixed before the provider is resolved. The model choice therefore counts in analysis_ms but in
  // neither preparation_ms nor generation_ms, and those two need not add up to the total.
  const std::uint64_t preparation_ms = whole_ms(clock.monotonic() - preparation_start);

  auto choosing = model_choice(context);
  auto chosen_result = co_await std::move(choosing);
  auto chosen = KESTRO_CO_TRY(std::move(chosen_result));
  const ai::ResolvedAiProvider provider = std::move(chosen.provider);
  const std::string effort = std::move(chosen.effort);

  // From here on the capture is out of the store: a failure loses it.
  auto taken = context.store->with_runtime(
      [&](AutopilotRuntime& runtime) { return take_pending_capture(runtime, capture_id, clock); });
  const PendingCapture capture = KESTRO_CO_TRY(std::move(taken));
  // The blocks are used in two forms: the joined text is the query that picks document excerpts,
  // and the compact JSON below is what the prompt carries.
  const std::string ocr_text = joined_texts(capture.blocks);
  // Stands before any prompt is built or sent, so an unsupported language costs no model request.
  KESTRO_CO_TRY(ai::ensure_output_language_supported(provider, session.output_language));
  const std::string ocr_json = json::to_compact(capture.blocks);

  const bool with_text = has_text(capture.blocks);
  const bool with_image = !capture.image.empty();
  // Text with an image starts as kOcrOnly, and an image without text starts as kVisionDirect if
  // the model reads images. The with_image test matters when there is neither: without it such a
  // model would be asked in vision mode with an empty screenshot.
  ai::CaptureInputStrategy strategy =
      with_image ? initial_capture_input_strategy(provider, with_text) : ai::CaptureInputStrategy::kOcrOnly;
  const bool full_screen = capture.mode != CaptureMode::selection;
  const bool vision = strategy == ai::CaptureInputStrategy::kVisionDirect;
  std::string user_prompt =
      capture_prompt_with_history(ocr_json, full_screen, history, vision, session.output_language);

  // Generation time opens before the excerpts are chosen, so it covers them as well as the
  // requests, any fallback and the final checks.
  const std::chrono::nanoseconds generation_start = clock.monotonic();
  auto grounding = answer_context(context, project_id, ocr_text, session.system_prompt);
  auto grounded_result = co_await std::move(grounding);
  auto grounded = KESTRO_CO_TRY(std::move(grounded_result));
  auto transport = KESTRO_CO_TRY(context.host->completion_transport());

  // capture_id is copied, not moved, as the record and the returned batch still need it. The
  // requester is const and goes to each request by value, so the fallback starts from the same
  // settings as the first request.
  const CaptureBatchRequester requester{.transport = std::move(transport),
                                        .progress = std::move(progress),
                                        .operation_id = capture_id,
                                        .output_language = session.output_language,
                                        .provider = provider,
                                        .system_prompt = final_system_prompt(grounded, session, provider),
                                        .reasoning_effort = effort,
                                        .detector = &ai::system_language_detector()};

  std::optional<std::string> first_screenshot;
  // Left empty for a text request. The image is copied out of the const capture, which keeps it
  // for the fallback.
  if (vision) first_screenshot = capture.image;
  auto asking = request_capture_batch(requester, user_prompt, std::string(kCapturePrimaryAttempt),
                                      std::string(kCapturePrimaryRetryAttempt), std::move(first_screenshot));
  auto first = co_await std::move(asking);
  RequestedAnswer answered = KESTRO_CO_TRY(std::move(first));

  // The fallback needs a first request that sent text alone, a screenshot to add and a model that
  // can read it. For example, text plus image with a status other than kOk is asked again with the
  // image, but under Groq's "openai/gpt-oss-20b" that first answer stands. A kVisionDirect request
  // has already shown the image, so it is not repeated.
  if (with_image && answered.answer.status != ai::CaptureStatus::kOk &&
      strategy == ai::CaptureInputStrategy::kOcrOnly && with_text && !reads_no_images(provider)) {
    strategy = ai::CaptureInputStrategy::kVisionFallback;
    // The prompt is rebuilt from the same text and history with the vision flag on, since the
    // first one was worded for a request without an image.
    user_prompt = capture_prompt_with_history(ocr_json, full_screen, history, true, session.output_language);
    auto falling_back = request_capture_batch(requester, user_prompt, std::string(kVisionFallbackAttempt),
                                              std::string(kVisionFallbackRetryAttempt), capture.image);
    auto fallback_result = co_await std::move(falling_back);
    // An error here ends the analysis; the first answer is not returned in its place.
    auto fallback = KESTRO_CO_TRY(std::move(fallback_result));
    // Worked out before `answered` is overwritten, or a retry of the first request would be lost:
    // first true and fallback false must still report true.
    const bool retried = answered.retried || fallback.retried;
    answered = std::move(fallback);
    answered.retried = retried;
  }

  ai::ModelCaptureBatch answer = finalize_capture_prose(std::move(answered.answer));
  // The requests checked the reply as parsed; this covers what finalize_capture_prose returned. It
  // comes before the event, so a rejected answer records none.
  KESTRO_CO_TRY(final_checks(requester, answer));

  // One reading closes both spans, and generation started after the analysis did, so generation_ms
  // cannot exceed analysis_ms.
  const std::chrono::nanoseconds finished = clock.monotonic();
  CaptureAnalysisRecord record;
  record.operation_id = capture_id;
  record.capture_mode = capture.mode;
  record.capture_ms = capture.capture_ms;
  record.preparation_ms = preparation_ms;
  record.generation_ms = whole_ms(finished - generation_start);
  record.analysis_ms = whole_ms(finished - analysis_start);
  record.retried = answered.retried;
  record.input_strategy = strategy;
  // The status and the counts are read while `answer` is still whole; it is moved into the batch
  // at the end.
  record.status = answer.status;
  record.task_count = answer.tasks.size();
  record.ignored_region_count = answer.ignored_regions.size();
  // Durations come from the monotonic clock, which changes to the system time do not disturb; the
  // timestamp needs the wall clock.
  record_event(requester.transport, capture_analysis_event(record, time::unix_ms_or_zero(clock.wall())));

  // The trimmed title is built as a separate string before it is assigned back, so the source is
  // not overwritten while being read.
  answer.note_title = std::string(text::trim(answer.note_title));
  co_return ai::capture_batch(std::move(answer), source_of(provider), std::move(capture_id), record.generation_ms);
}

}  // namespace

std::uint32_t capture_token_budget(const ai::ResolvedAiProvider& provider, std::string_view reasoning_effort) {
  // The budget follows what provider_reasoning_effort returns, not the level asked for: a "high"
  // that it turns into no value gets 2000. An empty optional equals neither string, so it needs no
  // test of its own.
  const std::optional<std::string> sent = provider_reasoning_effort(provider, reasoning_effort);
  if (sent == "medium") return 8000;
  if (sent == "high") return 16000;
  return 2000;
}

// This function is not told whether an image exists. Without text it returns kVisionDirect for a
// model that reads images, so the caller must rule out a capture with no image first.
ai::CaptureInputStrategy initial_capture_input_strategy(const ai::ResolvedAiProvider& provider, bool has_text) {
  if (has_text || reads_no_images(provider)) return ai::CaptureInputStrategy::kOcrOnly;
  return ai::CaptureInputStrategy::kVisionDirect;
}

ai::ModelCaptureBatch finalize_capture_prose(ai::ModelCaptureBatch answer) { return answer; }

// The parameters are taken by value because the coroutine uses them again after it suspends, when
// a reference to a caller's temporary could be dangling.
asio::awaitable<Result<RequestedAnswer>> request_capture_batch(CaptureBatchRequester requester, std::string user_prompt,
                                                               std::string attempt, std::string retry_attempt,
                                                               std::optional<std::string> screenshot) {
  const std::uint32_t budget = capture_token_budget(requester.provider, requester.reasoning_effort);
  // The prompt is copied and not moved, since the retry prompt is built from it.
  CompletionInputs first_inputs = completion_inputs(requester, user_prompt, std::move(attempt), screenshot, budget);
  auto asking = create_ai_completion(requester.transport, std::move(first_inputs));
  auto first_result = co_await std::move(asking);
  auto first = KESTRO_CO_TRY(std::move(first_result));
  // Kept as a Result instead of being unwrapped by the macro: a failure here must lead to the
  // retry, which needs its error text.
  auto first_answer = accepted_answer(requester, first);
  if (first_answer.ok()) co_return RequestedAnswer{std::move(first_answer).value(), false};

  // The retry starts from the original prompt and the validation error; the rejected reply itself
  // is not handed over.
  const std::string retry_prompt = capture_retry_prompt(user_prompt, first_answer.error());
  CompletionInputs retry_inputs = completion_inputs(requester, retry_prompt, std::move(retry_attempt), screenshot, budget);
  auto retrying = create_ai_completion(requester.transport, std::move(retry_inputs));
  auto second_result = co_await std::move(retrying);
  auto second = KESTRO_CO_TRY(std::move(second_result));
  auto second_answer = accepted_answer(requester, second);
  // The error returned is that of the second reply; the first one's went into the retry prompt
  // alone.
  if (!second_answer.ok()) co_return Err(second_answer.error() + std::string(kAlsoFailedValidationRetry));
  co_return RequestedAnswer{std::move(second_answer).value(), true};
}

json::Value capture_analysis_event(const CaptureAnalysisRecord& record, std::uint64_t timestamp_unix_ms) {
  json::Value event = json::Value::object();
  event["schemaVersion"] = 1;
  event["eventType"] = "capture_analysis";
  event["timestampUnixMs"] = timestamp_unix_ms;
  event["operationId"] = record.operation_id;
  event["captureMode"] = json::to_value(record.capture_mode);
  event["captureMs"] = record.capture_ms;
  event["preparationMs"] = record.preparation_ms;
  event["generationMs"] = record.generation_ms;
  event["analysisMs"] = record.analysis_ms;
  // A capture of 120 ms and an analysis of 900 ms give 1020. Any wait between the two, and the
  // account check, are not part of the sum.
  event["endToEndMs"] = record.analysis_ms + record.capture_ms;
  event["retried"] = record.retried;
  event["inputStrategy"] = json::to_value(record.input_strategy);
  event["status"] = json::to_value(record.status);
  event["taskCount"] = record.task_count;
  event["ignoredRegionCount"] = record.ignored_region_count;
  return event;
}

asio::awaitable<Result<ai::CaptureBatch>> autopilot_answer_capture(AutopilotContext context,
                                                                   std::optional<CaptureProgressSink> progress,
                                                                   std::string capture_id, std::string project_id,
                                                                   std::vector<ai::SessionHistoryTurn> history) {
  // Compacted before the analysis is built, so answer_capture can put the history into its prompts
  // as it stands.
  std::vector<ai::SessionHistoryTurn> compacted = ai::compact_history(std::move(history), ai::kCaptureHistoryLimits);
  std::shared_ptr<RunningAnalysis> slot = context.store->running_analysis();
  // An asio awaitable does not start until it is awaited, so this line runs none of the analysis
  // and run_cancellable_analysis receives it unstarted. capture_id is copied here because the next
  // line moves it.
  auto analysis = answer_capture(context, std::move(progress), capture_id, std::move(project_id), std::move(compacted));
  auto running = run_cancellable_analysis(std::move(slot), std::move(capture_id), std::move(analysis));
  auto answered = co_await std::move(running);
  co_return answered;
}

asio::awaitable<Result<ai::CaptureBatch>> autopilot_regenerate_answer(AutopilotContext context, std::string project_id,
                                                                      std::vector<std::string> questions,
                                                                      std::vector<ai::SessionHistoryTurn> history,
                                                                      std::optional<CaptureProgressSink> progress) {
  const time::Clock& clock = *context.clock;
  auto checking = context.host->account_me();
  Status account = co_await std::move(checking);
  KESTRO_CO_TRY(std::move(account));
  // The questions take the place of the recognised text in the prompt. They are converted before
  // the session is prepared, so a list that is refused ends the call early.
  const std::string ocr_json = KESTRO_CO_TRY(regeneration_ocr(questions));

  auto preparing = prepare_session(context, project_id);
  auto prepared = co_await std::move(preparing);
  const PreparedSession session = KESTRO_CO_TRY(std::move(prepared));
  auto choosing = model_choice(context);
  auto chosen_result = co_await std::move(choosing);
  auto chosen = KESTRO_CO_TRY(std::move(chosen_result));
  const ai::ResolvedAiProvider provider = std::move(chosen.provider);
  const std::string effort = std::move(chosen.effort);
  KESTRO_CO_TRY(ai::ensure_output_language_supported(provider, session.output_language));

  // Joined as in joined_texts, so "Q1" and "Q2" give "Q1\nQ2". This string picks the document
  // excerpts; the prompt itself carries ocr_json.
  std::string query;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) query += '\n';
    query += questions[i];
  }
  auto grounding = answer_context(context, project_id, std::move(query), session.system_prompt);
  auto grounded_result = co_await std::move(grounding);
  auto grounded = KESTRO_CO_TRY(std::move(grounded_result));
  const std::vector<ai::SessionHistoryTurn> compacted =
      ai::compact_history(std::move(history), ai::kCaptureHistoryLimits);
  // The first false says the input is not a full screen, the second that no image comes with it.
  const std::string user_prompt = capture_prompt_with_history(ocr_json, false, compacted, false, session.output_language);
  auto transport = KESTRO_CO_TRY(context.host->completion_transport());

  const CaptureBatchRequester requester{.transport = std::move(transport),
                                        .progress = std::move(progress),
                                        .operation_id = codec::Uuid::v4().to_string(),
                                        .output_language = session.output_language,
                                        .provider = provider,
                                        .system_prompt = final_system_prompt(grounded, session, provider),
                                        .reasoning_effort = effort,
                                        .detector = &ai::system_language_detector()};
  // Starts after the grounding is built, unlike in answer_capture, so the generation times of the
  // two paths do not cover the same work.
  const std::chrono::nanoseconds generation_start = clock.monotonic();

  // With no screenshot, neither the request nor its validation retry carries an image. The
  // answer's status is not examined, as there is nothing to fall back on.
  auto asking = request_capture_batch(requester, user_prompt, std::string(kRegenerateAttempt),
                                      std::string(kRegenerateRetryAttempt), std::nullopt);
  auto answered_result = co_await std::move(asking);
  auto answered = KESTRO_CO_TRY(std::move(answered_result));
  ai::ModelCaptureBatch answer = std::move(answered).answer;
  // The language check is not repeated, because nothing has changed the answer since
  // request_capture_batch accepted it.
  KESTRO_CO_TRY(ai::validate_capture_batch(answer));
  const std::uint64_t generation_ms = whole_ms(clock.monotonic() - generation_start);
  // The batch carries the same id the requests were sent under.
  co_return ai::capture_batch(std::move(answer), source_of(provider), requester.operation_id, generation_ms);
}

}  // namespace kestro::capture_answers
