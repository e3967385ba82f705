// Fixed texts of system-audio capture: its failures and its device notice.
#pragma once

#include <string_view>

namespace kestro::voice::audio_errors {

// The capture channel was full when a chunk arrived: the run stops rather than lose audio.
inline constexpr std::string_view kCannotKeepUp =
    "Audio capture cannot keep up on this computer; Listen has stopped to avoid an incomplete transcript";
// The notice while the audio device is interrupted.
inline constexpr std::string_view kAudioPaused = "Audio paused; waiting for the audio device";
// Recovery gave up: the output device is gone, or capture could not be reopened.
inline constexpr std::string_view kOutputUnavailable = "AUDIO_OUTPUT_UNAVAILABLE";
inline constexpr std::string_view kCaptureInterrupted = "AUDIO_CAPTURE_INTERRUPTED";
// Native messages that mean the output device itself is unavailable.
inline constexpr std::string_view kObserveDefaultDeviceFailed = "Could not observe the default audio device";
// Starting the native capture.
inline constexpr std::string_view kInvalidSampleRate = "System audio reported an invalid sample rate";
inline constexpr std::string_view kStartFailed = "Could not start system audio capture";

}  // namespace kestro::voice::audio_errors
