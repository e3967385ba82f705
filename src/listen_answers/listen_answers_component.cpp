/*
 * Turns the ports handed in into the AnswerSources of a single ListenAnswers, which the component
 * holds for its whole life.
 */
#include "src/listen_answers/listen_answers_component.h"

#include <string>
#include <utility>

namespace kestro::listen_answers {

namespace {

AnswerSources sources_over(ListenAnswersPorts ports) {
  AnswerSources sources;
  // The lambda owns the contexts, so it can resolve one project after another.
  sources.resolve_project = [contexts = std::move(ports.contexts)](std::string project_id) {
    return context::effective_project_context(contexts, std::move(project_id));
  };
  sources.documents = std::move(ports.documents);
  sources.record = std::move(ports.record);
  return sources;
}

}  // namespace

ListenAnswersComponent::ListenAnswersComponent(ListenAnswersPorts ports)
    : answers_(std::make_shared<ListenAnswers>(sources_over(std::move(ports)))) {}

}  // namespace kestro::listen_answers
