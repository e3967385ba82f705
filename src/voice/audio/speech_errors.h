// Fixed texts of the speech pipeline's framing and voice-activity detection. Each ends the Listen
// run; the texts that end in a colon are followed by the detail (a rate, or the detection
// library's description).
#pragma once

#include <string_view>

namespace kestro::voice::speech_errors {

// Framing of captured audio.
inline constexpr std::string_view kUnexpectedSource = "UNEXPECTED_AUDIO_SOURCE";
// Followed by the rate in decimal and " Hz".
inline constexpr std::string_view kUnsupportedRate = "Unsupported audio sample rate: ";
inline constexpr std::string_view kFormatChanged = "Audio format changed without restarting capture";
inline constexpr std::string_view kIncompleteSample = "System audio returned an incomplete PCM sample";

// Voice-activity detection.
inline constexpr std::string_view kModelPathNotUtf8 = "The voice activity model path is not valid UTF-8";
inline constexpr std::string_view kCouldNotLoad = "Could not load the voice activity model: ";
inline constexpr std::string_view kCouldNotInitialize = "Could not initialize voice activity detection: ";
inline constexpr std::string_view kUnusableWindow = "The voice activity model reported an unusable analysis window";
inline constexpr std::string_view kDetectionFailed = "Voice activity detection failed: ";
inline constexpr std::string_view kTooFewProbabilities =
    "The voice activity model returned fewer probabilities than expected";

}  // namespace kestro::voice::speech_errors
