/*
 * Builds the callables through which a listen session's coordinator gets project contexts and
 * reads model replies. Both kinds of context start by resolving the project; the detection text is
 * then made in place, while the answer text is built in a job given to async::run_blocking_apart.
 * Demo preparation takes the same path as a real question, with empty inputs and its own failure
 * text. The material cache is shared by the answer contexts built from one set of services.
 */
#include "src/shell/answer_services.h"

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/task.h"
#include "src/autopilot/voice_context.h"
#include "src/listen_answers/voice_decisions.h"
#include "src/voice/demo.h"

namespace kestro::app {
namespace {

asio::awaitable<Result<std::string>> detection_context(context::ContextResources contexts, std::string project_id) {
  auto resolving = context::effective_project_context(std::move(contexts), std::move(project_id));
  auto resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return Err(std::move(resolved).error());
  co_return autopilot::voice_context::detection(resolved->context);
}

// Packs the inputs into a job that owns them, so it refers to nothing in the coroutine that made
// it. The captured shared pointer keeps the cache alive until the job is done with `*materials`.
std::function<Result<std::string>()> build_job(context::ResolvedProjectContext resolved, std::string question,
                                               std::vector<ai::SessionHistoryTurn> earlier, bool demo,
                                               std::shared_ptr<autopilot::MaterialCache> materials) {
  return [resolved = std::move(resolved), question = std::move(question), earlier = std::move(earlier), demo,
          materials = std::move(materials)] {
    return autopilot::voice_context::build(resolved.context, resolved.documents_directory, question, demo, earlier,
                                           *materials);
  };
}

// The answer context of `question` in the project; `failure` when it cannot be built.
asio::awaitable<Result<std::string>> answer_context(context::ContextResources contexts, std::string project_id,
                                                    std::string question, std::vector<ai::SessionHistoryTurn> earlier,
                                                    bool demo, std::string_view failure,
                                                    std::shared_ptr<autopilot::MaterialCache> materials) {
  // `failure` is a view that is read only after both suspensions, so its text must outlive the
  // coroutine; the two callers pass named constants.
  auto resolving = context::effective_project_context(std::move(contexts), std::move(project_id));
  auto resolved = co_await std::move(resolving);
  // A project that cannot be resolved keeps its own error text; only a failed build below is
  // replaced by `failure`.
  if (!resolved.ok()) co_return Err(std::move(resolved).error());
  auto job = build_job(std::move(resolved).value(), question, earlier, demo, std::move(materials));
  auto building = async::run_blocking_apart(std::move(job));
  auto built = co_await std::move(building);
  if (!built.ok()) co_return Err(std::string(failure));
  co_return std::move(built).value();
}

Result<voice::VoiceDecision> decision(std::string_view result) { return listen_answers::cloud_voice_decision(result); }

Result<ai::CaptureBatch> batch(cloud_actions::ActionSnapshot snapshot, const voice::DetectedVoiceQuestion& question) {
  return listen_answers::cloud_voice_batch(std::move(snapshot), question);
}

}  // namespace

asio::awaitable<Result<std::string>> demo_answer_context(context::ContextResources contexts, std::string project_id,
                                                         std::shared_ptr<autopilot::MaterialCache> materials) {
  // The empty question and history go with `demo` set to true.
  return answer_context(std::move(contexts), std::move(project_id), "", {}, true, voice::kAnswerContextFailed,
                        std::move(materials));
}

std::shared_ptr<voice::AnswerServices> answer_services(context::ContextResources contexts,
                                                       voice::ActionExecutor execute,
                                                       std::shared_ptr<autopilot::MaterialCache> materials,
                                                       autopilot::PerformanceSink record) {
  auto services = std::make_shared<voice::AnswerServices>();
  services->execute = std::move(execute);
  // The callable may run many times, so it keeps its `contexts` and hands each coroutine a copy.
  services->detection_context = [contexts](std::string project_id) {
    return detection_context(contexts, std::move(project_id));
  };
  // This lambda is a plain function that returns the coroutine of answer_context. That coroutine
  // takes its arguments by value, so an answer in progress does not depend on the captures, even
  // if the services object is destroyed meanwhile.
  services->answer_context = [contexts, materials](std::string project_id, std::string question,
                                                   std::vector<ai::SessionHistoryTurn> earlier, bool demo) {
    return answer_context(contexts, std::move(project_id), std::move(question), std::move(earlier), demo,
                          voice::kAnswerContextUnavailable, materials);
  };
  services->decision = decision;
  services->batch = batch;
  services->partial_answer = [](std::string_view streamed) { return listen_answers::partial_answer(streamed); };
  services->record = std::move(record);
  return services;
}

}  // namespace kestro::app
