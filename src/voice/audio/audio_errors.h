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
inline constexpr std::string_view kNativeNoDefaultOutput = "The audio server has no default output";
// Beginnings of native messages: the audio server did not answer; the default output's monitor
// was missing or went away while the recording started.
inline constexpr std::string_view kNativeServerUnreachable = "Creating the system audio tap";
inline constexpr std::string_view kNativeMonitorMissing = "The default output's monitor is missing";
inline constexpr std::string_view kNativeStartingCallback = "Starting the audio callback";
inline constexpr std::string_view kNativeStartingCapture = "Starting system audio capture";

// What the user reads about a native failure: what failed, in words ...
inline constexpr std::string_view kNoAudioServer = "No PulseAudio server answers, so Listen cannot hear the system audio.";
inline constexpr std::string_view kNoDefaultOutput =
    "The sound server has no default output device, so there is no system audio to hear.";
inline constexpr std::string_view kMonitorGone =
    "The default output device's monitor went away, so Listen cannot hear the system audio.";
inline constexpr std::string_view kCaptureNotOpened = "Listen could not open the system audio of the default output device.";
// ... then what to do about it ...
inline constexpr std::string_view kStartAudioServer =
    " Start PulseAudio (or PipeWire with its PulseAudio service), then try again.";
inline constexpr std::string_view kChooseOutput = " Choose an output device in the sound settings, then try again.";
inline constexpr std::string_view kCheckOutput = " Check the output device in the sound settings, then try again.";
// ... or, while the capture is being reopened, that it still is.
inline constexpr std::string_view kStillTrying = " Listen keeps trying for a few seconds.";
// The diagnostics' record of the native text behind those words: data {"native": text}.
inline constexpr std::string_view kNativeAudioBreadcrumb = "voice.audio_native";
// Starting the native capture.
inline constexpr std::string_view kInvalidSampleRate = "System audio reported an invalid sample rate";
inline constexpr std::string_view kStartFailed = "Could not start system audio capture";

}  // namespace kestro::voice::audio_errors
