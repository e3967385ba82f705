// The Listen answers as the shell starts and stops them. The component builds the one
// ListenAnswers of the run over the ports the shell hands in and offers it as the answer port the
// Listen area's sessions are handed.
//
//   auto answers = std::make_shared<ListenAnswersComponent>(ports);
//   voice->attach_answers(answers->port(), execute);  // before the listen context is handed out
//
// The answers start no work of their own: they run in the tasks of the listen sessions that call
// them (the Listen area's scope) and send their building to the blocking pool, so the stop has
// nothing to end. It comes after the Listen area's stop, which ends the sessions that use the port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/json/json.h"
#include "src/documents/material_cache.h"
#include "src/commands/component.h"
#include "src/context/project_context_commands.h"
#include "src/listen_answers/listen_answers.h"
#include "src/voice/session/answer_port.h"

namespace kestro::listen_answers {

// What the answers need of the other areas.
struct ListenAnswersPorts {
  // The project contexts: an answered project's effective context is resolved there.
  context::ContextResources contexts;
  // The parsed documents the answer contexts read.
  std::shared_ptr<documents::MaterialCache> documents;
  // Appends an event to the performance log; none: the events are not kept.
  std::function<void(json::Value event)> record;
};

class ListenAnswersComponent final : public app::Component {
 public:
  explicit ListenAnswersComponent(ListenAnswersPorts ports);
  ListenAnswersComponent(const ListenAnswersComponent&) = delete;
  ListenAnswersComponent& operator=(const ListenAnswersComponent&) = delete;

  // What every listen session answers with: the same object for the whole run.
  std::shared_ptr<voice::ListenAnswersPort> port() const { return answers_; }

  std::string_view name() const override { return "listen_answers"; }
  void stop(std::chrono::milliseconds) override {}
  std::chrono::milliseconds exit_bound() const override { return std::chrono::milliseconds(0); }

 private:
  const std::shared_ptr<ListenAnswers> answers_;
};

}  // namespace kestro::listen_answers
