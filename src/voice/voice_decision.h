// What a question detection of a Listen session decides, as the answer coordinator takes it from
// whoever reads the model's replies (src/listen_answers).
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace kestro::voice {

// A question a detection found: the title of its note and its words.
struct DetectedVoiceQuestion {
  std::string note_title;
  std::string question;
  friend bool operator==(const DetectedVoiceQuestion&, const DetectedVoiceQuestion&) = default;
};

// What a detection's reply asks for.
namespace decision {
struct Answer {
  std::vector<DetectedVoiceQuestion> questions;  // never empty
};
struct Defer {};
struct None {};
}  // namespace decision
using VoiceDecision = std::variant<decision::Answer, decision::Defer, decision::None>;

}  // namespace kestro::voice
