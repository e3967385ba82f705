// Feeds arbitrary bytes to the readers of the model's Listen replies: a question detection's
// decision, a live answer's reply, and the part of a streaming answer shown while it arrives. A
// decision to answer names at least one question; a batch holds the one question it answers; and
// the part shown of a stream only grows as more of it arrives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/codec/uuid.h"
#include "src/listen_answers/voice_decisions.h"

namespace {

namespace listen = kestro::listen_answers;
namespace ai = kestro::ai;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "voice_decisions_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decision = listen::cloud_voice_decision(text);
  if (decision.ok()) {
    if (const auto* answer = std::get_if<listen::decision::Answer>(&*decision)) {
      check(!answer->questions.empty(), "a decision to answer no question");
    }
  } else {
    check(decision.error() == listen::kInvalidAiResult, "a detection refused with another code");
  }

  const listen::DetectedVoiceQuestion question{"A note", "What is a closure?"};
  const auto id = *kestro::codec::Uuid::parse("5f0c6a8e-2b1d-4c3e-9a7f-1e2d3c4b5a69");
  auto batch = listen::voice_answer_batch(
      listen::LiveAnswerResult{id, ai::AnalysisSource{"a-model", ai::AiProvider::kGroq}, std::string(text)}, question);
  if (batch.ok()) {
    check(batch->tasks.size() == 1 && batch->tasks[0].question == question.question, "a batch of another question");
  } else {
    check(batch.error() == listen::kInvalidAiResult, "a live answer refused with another code");
  }

  // The stream arrives in two parts: what the first showed stays shown, and more is only added.
  const std::optional<std::string> whole = listen::partial_answer(text);
  for (const std::size_t cut : {size / 3, size / 2, size - size / 4}) {
    const std::optional<std::string> part = listen::partial_answer(text.substr(0, cut));
    if (!part) continue;
    check(whole.has_value(), "an answer shown that the rest of the stream takes back");
    check(whole->starts_with(*part), "a shown answer changed by the rest of the stream");
  }
  return 0;
}
