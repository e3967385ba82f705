/*
 * Turns the model's reply text into values the program can act on. Finished replies are parsed
 * through the record descriptions in the header, and one that does not fit becomes an error code.
 * A reply that is still streaming is incomplete JSON, so partial_answer scans it by hand and stops
 * at the first thing it cannot read yet. cloud_voice_batch only reshapes a snapshot and leaves the
 * checks to voice_answer_batch.
 */
#include "src/listen_answers/voice_decisions.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kestro::listen_answers {
namespace {

// Steps over whole UTF-8 characters and stops at a malformed one. The result may equal
// text.size(), so callers test it before reading.
std::size_t skip_whitespace(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const text::Utf8Step step = text::decode_utf8_at(text, at);
    if (!step.valid || !text::is_whitespace(step.scalar)) break;
    at += step.length;
  }
  return at;
}

// A "\uXXXX" escape at `at` (pointing at the backslash): its code unit.
std::optional<std::uint32_t> unicode_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return text::hex4_value(text, at + 2);
}

}  // namespace

// The decision word and the list must agree. A "defer" that carries one question matches no branch
// and ends as invalid, as does an unknown word.
Result<VoiceDecision> cloud_voice_decision(std::string_view result) {
  auto turn = json::from_text<ModelVoiceTurn>(result);
  if (!turn.ok()) return Err(kInvalidAiResult);
  if (turn->decision == "answer" && !turn->questions.empty()) {
    decision::Answer answer;
    for (ModelVoiceQuestion& question : turn->questions) {
      // The title comes first here but second in ModelVoiceQuestion. Both are strings, so a swap
      // would compile unnoticed.
      answer.questions.push_back(DetectedVoiceQuestion{std::move(question.note_title), std::move(question.question)});
    }
    return VoiceDecision{std::move(answer)};
  }
  if (turn->decision == "defer" && turn->questions.empty()) return VoiceDecision{decision::Defer{}};
  if (turn->decision == "none" && turn->questions.empty()) return VoiceDecision{decision::None{}};
  return Err(kInvalidAiResult);
}

Result<ai::CaptureBatch> voice_answer_batch(LiveAnswerResult finished, const DetectedVoiceQuestion& question) {
  if (!finished.source) return Err(kActionSourceUnavailable);
  if (!finished.result) return Err(kResultExpired);
  auto reply = json::from_text<ModelVoiceAnswer>(*finished.result);
  if (!reply.ok() || text::is_blank(reply->answer)) return Err(kInvalidAiResult);

  // The action's id names both the capture and its single task, so building the batch again gives
  // the same ids.
  const std::string id = finished.action_id.to_string();
  ai::CaptureBatch batch;
  batch.analysis_source = std::move(*finished.source);
  batch.capture_id = id;
  batch.generation_ms = std::nullopt;
  batch.ignored_region_count = 0;
  batch.note_title = question.note_title;
  batch.status = ai::CaptureStatus::kOk;
  batch.tasks.push_back(ai::CaptureTask{std::nullopt, id, question.note_title, ai::CaptureTaskKind::kSpoken,
                                        question.question, std::move(reply->answer)});
  return batch;
}

Result<ai::CaptureBatch> cloud_voice_batch(cloud_actions::ActionSnapshot snapshot, const DetectedVoiceQuestion& question) {
  std::optional<ai::AnalysisSource> source;
  // An absent source stays absent, which voice_answer_batch then reports.
  if (snapshot.source) source = ai::AnalysisSource{std::move(snapshot.source->model), snapshot.source->provider};
  return voice_answer_batch(LiveAnswerResult{snapshot.id, std::move(source), std::move(snapshot.result)}, question);
}

// An empty string means that the opening quote has arrived but no text yet. The result does not
// show whether the answer is complete.
std::optional<std::string> partial_answer(std::string_view text) {
  constexpr std::string_view kKey = "\"answer\"";
  const std::size_t key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t at = skip_whitespace(text, key + kKey.size());
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  at = skip_whitespace(text, at + 1);
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  ++at;

  std::string out;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      ++at;
      continue;
    }
    // A backslash at the very end may be half an escape. Stopping before it lets a later call with
    // more text decode it whole.
    if (at + 1 >= text.size()) break;
    const char escape = text[at + 1];
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escape);
        at += 2;
        continue;
      case 'b':
        out.push_back('\b');
        at += 2;
        continue;
      case 'f':
        out.push_back('\f');
        at += 2;
        continue;
      case 'n':
        out.push_back('\n');
        at += 2;
        continue;
      case 'r':
        out.push_back('\r');
        at += 2;
        continue;
      case 't':
        out.push_back('\t');
        at += 2;
        continue;
      case 'u':
        break;
      default:
        return out;
    }
    const std::optional<std::uint32_t> unit = text::hex4_value(text, at + 2);
    // Stops when the four digits are not all there, or at a low surrogate with no high one before
    // it.
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return out;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<std::uint32_t> low = unicode_escape(text, at + 6);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return out;
      text::append_utf8(out, static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)));
      at += 12;
      continue;
    }
    text::append_utf8(out, static_cast<char32_t>(*unit));
    at += 6;
  }
  return out;
}

}  // namespace kestro::listen_answers
