/*
 * Checks a capture answer that has already been read into records and stops at the first broken
 * rule. The status decides which checks apply; for an answered capture the tasks are checked in
 * list order, each with its quiz. The own-key reader chains JSON parsing, strict record reading
 * and these checks, each step needing the success of the one before. The humanizer check stands
 * apart and compares two payloads.
 */
#include "src/ai_contract/answer_validation.h"

#include <cstddef>
#include <set>
#include <string>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kestro::ai {
namespace {

constexpr std::size_t kMaxOptionIdChars = 32;

bool is_option_id_char(char32_t c) { return c == U'-' || c == U'_' || text::is_alphanumeric(c); }

// The limit counts characters, not bytes: 32 two-byte letters take 64 bytes and still pass, while
// a 33rd character fails.
bool is_valid_option_id(std::string_view id) {
  if (id.empty()) return false;
  std::size_t count = 0;
  for (std::size_t at = 0; at < id.size();) {
    const text::Utf8Step step = text::decode_utf8_at(id, at);
    if (!is_option_id_char(step.scalar)) return false;
    if (++count > kMaxOptionIdChars) return false;
    at += step.length;
  }
  return true;
}

// Needs at least two options with distinct valid ids and non-blank texts, and a selection without
// repeats that names existing options. An empty selection passes. The sets hold views into the
// quiz, so its strings must not change meanwhile.
bool quiz_is_valid(const QuizAnswer& quiz) {
  if (quiz.options.size() < 2) return false;
  std::set<std::string_view> ids;
  for (const QuizOption& option : quiz.options) {
    if (!ids.insert(option.id).second) return false;
  }
  for (const QuizOption& option : quiz.options) {
    if (!is_valid_option_id(option.id) || text::is_blank(option.text)) return false;
  }
  std::set<std::string_view> selected;
  for (const std::string& id : quiz.selected_option_ids) {
    if (!selected.insert(id).second) return false;
  }
  for (const std::string& id : quiz.selected_option_ids) {
    if (!ids.contains(id)) return false;
  }
  return true;
}

Status validate_tasks(const std::vector<CaptureTask>& tasks) {
  for (std::size_t index = 0; index < tasks.size(); ++index) {
    const CaptureTask& task = tasks[index];
    // The quiz comes before the task's texts, so a task that breaks both rules reports the quiz
    // message, which carries no task number.
    if (task.quiz && !quiz_is_valid(*task.quiz)) return Err(kInvalidQuizSelection);
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"id", &task.id}, {"title", &task.title}, {"question", &task.question}, {"answer", &task.answer}};
    for (const auto& [name, value] : fields) {
      if (text::is_blank(*value)) {
        return Err("task " + std::to_string(index + 1) + " has an empty " + std::string(name));
      }
    }
  }
  return {};
}

}  // namespace

Status validate_capture_batch(const ModelCaptureBatch& answer) {
  if (text::is_blank(answer.note_title)) return Err("noteTitle is empty");
  switch (answer.status) {
    case CaptureStatus::kNeedsRecapture:
      if (!answer.tasks.empty()) return Err("status needs_recapture must not contain tasks");
      if (text::is_blank(answer.summary)) return Err("status needs_recapture requires a non-empty summary");
      return {};
    case CaptureStatus::kTextOnly:
      if (!answer.tasks.empty()) return Err("status text_only must not contain tasks");
      // Unlike needs_recapture, this status accepts a blank summary.
      return {};
    case CaptureStatus::kOk:
      if (answer.tasks.empty()) return Err("status ok requires at least one task");
      return validate_tasks(answer.tasks);
  }
  return {};
}

Result<ModelCaptureBatch> parse_capture_batch(AiProvider provider, std::string_view text) {
  const std::string name(label(provider));
  // Parsing to a generic value first settles repeated keys, so the record reading sees each key
  // once and does not refuse the reply for a repeat.
  auto value = json::parse(text, json::ParseOptions{.repeated_keys = json::RepeatedKeys::kKeepLast});
  if (!value.ok()) return Err(name + " returned invalid JSON capture data: " + value.error());
  auto answer = json::from_value<ModelCaptureBatch>(*value);
  if (!answer.ok()) return Err(name + " returned invalid structured capture data: " + answer.error());
  if (Status valid = validate_capture_batch(*answer); !valid.ok()) {
    return Err(name + " returned incomplete capture data: " + valid.error());
  }
  return std::move(answer).value();
}

bool capture_humanizer_shape_matches(const HumanizerCapturePayload& validated,
                                     const HumanizerCapturePayload& finalized) {
  if (text::is_blank(finalized.summary)) return false;
  if (validated.tasks.size() != finalized.tasks.size()) return false;
  for (std::size_t index = 0; index < validated.tasks.size(); ++index) {
    const HumanizerCaptureTask& before = validated.tasks[index];
    const HumanizerCaptureTask& after = finalized.tasks[index];
    if (after.id != before.id || after.kind != before.kind || text::is_blank(after.title)) return false;
    // An answer may appear where there was none, but an existing one must not be lost.
    if (!text::is_blank(before.answer) && text::is_blank(after.answer)) return false;
  }
  return true;
}

}  // namespace kestro::ai
