// A question a Listen detection found, as the answer port (answer_port.h) and the readers of the
// model's replies (src/listen_answers/voice_decisions.h) pass it. Standard library only.
#pragma once

#include <string>

namespace kestro::voice {

// A question a detection found: the title of its note and its words.
struct DetectedVoiceQuestion {
  std::string note_title;
  std::string question;
  friend bool operator==(const DetectedVoiceQuestion&, const DetectedVoiceQuestion&) = default;
};

}  // namespace kestro::voice
