// The quiz part of one answered capture task: the choices shown on the screen and the ids of the
// ones chosen as correct. Stored sessions keep a list of them per capture under
// `captureSessionQuizzes`.
//
// Both records are strict: a key they do not declare refuses the record, and with it the session
// and the sessions document that hold it.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"

namespace kestro::ai {

// One choice: its label as shown (without punctuation) and its exact text.
struct QuizOption {
  std::string id;
  std::string text;

  friend bool operator==(const QuizOption&, const QuizOption&) = default;

  static constexpr auto describe() {
    return json::record("QuizOption", json::field(&QuizOption::id, "id"),
                        json::field(&QuizOption::text, "text"))
        .deny_unknown_fields();
  }
};

// The options in their on-screen order and the selected option ids; several selected ids are a
// multiple selection, none means the model could not decide.
struct QuizAnswer {
  std::vector<QuizOption> options;
  std::vector<std::string> selected_option_ids;

  friend bool operator==(const QuizAnswer&, const QuizAnswer&) = default;

  static constexpr auto describe() {
    return json::record("QuizAnswer", json::field(&QuizAnswer::options, "options"),
                        json::field(&QuizAnswer::selected_option_ids, "selectedOptionIds"))
        .deny_unknown_fields();
  }
};

}  // namespace kestro::ai
