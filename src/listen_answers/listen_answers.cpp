/*
 * Builds a project's detection and answer contexts and runs the coordinator of an answered session
 * over them. Two free coroutines do the work: each resolves the project afresh on every call and
 * ends at once with the lookup's error if that fails. The public methods call them directly, while
 * the coordinator reaches them through a ProjectHost. Sessions share nothing here but the const
 * AnswerSources, which each coroutine co-owns.
 */
#include "src/listen_answers/listen_answers.h"

#include <utility>

#include "base/async/task.h"
#include "src/listen_answers/coordinator.h"
#include "src/listen_answers/voice_context.h"
#include "src/voice/demo/demo.h"

namespace kestro::listen_answers {
namespace {

using Sources = std::shared_ptr<const AnswerSources>;

asio::awaitable<Result<std::string>> project_detection(Sources sources, std::string project_id) {
  auto resolving = sources->resolve_project(std::move(project_id));
  auto resolved_result = co_await std::move(resolving);
  auto resolved = KESTRO_CO_TRY(std::move(resolved_result));
  co_return voice_context::detection(resolved.context);
}

// The answer context of `question` in the project; `failure` when it cannot be built.
asio::awaitable<Result<std::string>> project_answer(Sources sources, std::string project_id, std::string question,
                                                    std::vector<ai::SessionHistoryTurn> earlier, bool demo,
                                                    std::string_view failure) {
  auto resolving = sources->resolve_project(std::move(project_id));
  auto resolved_result = co_await std::move(resolving);
  auto resolved = KESTRO_CO_TRY(std::move(resolved_result));
  // The job owns what it reads: the resolved context, question and earlier answers are moved in,
  // and its copy of `sources` keeps the document cache pointer valid while the worker runs.
  auto job = [sources, resolved = std::move(resolved), question = std::move(question), earlier = std::move(earlier),
              demo] {
    return voice_context::build(resolved.context, resolved.documents_directory, question, demo, earlier,
                                *sources->documents);
  };
  auto building = async::run_blocking_apart(std::move(job));
  auto built = co_await std::move(building);
  // Only a blocking run that did not complete is replaced by `failure`; whatever the build itself
  // returned is passed on below. The view is read after two suspensions, so its text must outlive
  // the coroutine.
  if (!built.ok()) co_return Err(std::string(failure));
  co_return std::move(built).value();
}

// The coordinator's host for one session of the project.
class ProjectHost final : public CoordinatorHost {
 public:
  ProjectHost(Sources sources, std::string project_id, bool demo)
      : sources_(std::move(sources)), project_id_(std::move(project_id)), demo_(demo) {}

  asio::awaitable<Result<std::string>> project_detection_context() override {
    // The members are copied, not moved, because the coordinator may ask again for later
    // questions.
    return project_detection(sources_, project_id_);
  }
  asio::awaitable<Result<std::string>> answer_context(std::string question,
                                                      std::vector<ai::SessionHistoryTurn> earlier) override {
    return project_answer(sources_, project_id_, std::move(question), std::move(earlier), demo_,
                          kAnswerContextUnavailable);
  }
  void record(json::Value event) override {
    // Calling an empty std::function would throw, so without a recorder the event is dropped.
    if (sources_->record) sources_->record(std::move(event));
  }

 private:
  Sources sources_;
  std::string project_id_;
  bool demo_;
};

asio::awaitable<void> answer_run(Sources sources, voice::AnswerRun run) {
  // The host comes first because it reads the project id and the demo flag through `run.session`,
  // which the next statement moves away.
  auto host = std::make_shared<ProjectHost>(std::move(sources), run.project_id, run.session->is_demo());
  auto coordinating = run_coordinator(std::move(run.session), std::move(host), std::move(run.dialogue),
                                      std::move(run.turn), std::move(run.stop), std::move(run.finish), run.clock);
  co_await std::move(coordinating);
}

}  // namespace

ListenAnswers::ListenAnswers(AnswerSources sources)
    : sources_(std::make_shared<const AnswerSources>(std::move(sources))) {}

asio::awaitable<Result<std::string>> ListenAnswers::detection_context(std::string project_id) {
  return project_detection(sources_, std::move(project_id));
}

asio::awaitable<Result<std::string>> ListenAnswers::demo_answer_context(std::string project_id) {
  // A demo has no question or earlier answers yet, and reports a failed build with the voice
  // area's own text.
  return project_answer(sources_, std::move(project_id), "", {}, true, voice::kAnswerContextFailed);
}

// The coroutine gets its own share of the sources and never touches `this`, so it can outlive the
// ListenAnswers.
asio::awaitable<void> ListenAnswers::answer_session(voice::AnswerRun run) { return answer_run(sources_, std::move(run)); }

asio::awaitable<Result<std::string>> ListenAnswers::answer_context(std::string project_id, std::string question,
                                                                   std::vector<ai::SessionHistoryTurn> earlier,
                                                                   bool demo) {
  return project_answer(sources_, std::move(project_id), std::move(question), std::move(earlier), demo,
                        kAnswerContextUnavailable);
}

}  // namespace kestro::listen_answers
