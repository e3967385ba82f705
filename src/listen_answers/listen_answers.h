// The Listen answers of the running application: the answer port the listen sessions are handed.
// Its component (listen_answers_component.h) builds one ListenAnswers, and the same object goes
// to every listen context. For each
// answered session it runs the answer coordinator (coordinator.h) with the session's project: the
// project's detection and answer contexts (voice_context.h), built from its effective context, and
// the performance log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/ai_contract/session_history.h"
#include "src/context/effective_context.h"
#include "src/documents/material_cache.h"
#include "src/voice/session/answer_port.h"

namespace kestro::listen_answers {

inline constexpr std::string_view kAnswerContextUnavailable = "Could not prepare the answer context";

// What the answers are built over.
struct AnswerSources {
  // The effective context of a project, resolved where the project contexts do their file work, or
  // the lookup's error.
  std::function<asio::awaitable<Result<context::ResolvedProjectContext>>(std::string project_id)> resolve_project;
  // The parsed documents the answer contexts read; it outlives the answers.
  std::shared_ptr<documents::MaterialCache> documents;
  // Appends an event to the performance log; none: the events are not kept.
  std::function<void(json::Value event)> record;
};

class ListenAnswers final : public voice::ListenAnswersPort {
 public:
  explicit ListenAnswers(AnswerSources sources);

  // {"mode"} of the project's effective context, or the lookup's error unchanged.
  asio::awaitable<Result<std::string>> detection_context(std::string project_id) override;
  asio::awaitable<Result<std::string>> demo_answer_context(std::string project_id) override;
  asio::awaitable<void> answer_session(voice::AnswerRun run) override;

  // The context of a live answer in the project: the effective context is resolved, then the text
  // is built on a blocking worker. The resolution's or the loader's error, or "Could not prepare
  // the answer context" when the building could not complete.
  asio::awaitable<Result<std::string>> answer_context(std::string project_id, std::string question,
                                                      std::vector<ai::SessionHistoryTurn> earlier, bool demo);

 private:
  // Shared with the tasks the methods start, which may outlive a call's caller.
  std::shared_ptr<const AnswerSources> sources_;
};

}  // namespace kestro::listen_answers
