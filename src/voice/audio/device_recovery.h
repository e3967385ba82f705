// What the native system-audio layer's failures mean for Listen: the words the user reads about
// them, how long to wait before the native layer tries again to reopen an interrupted audio
// device, and when to give up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::voice {

// The retries of one device interruption. Instants are on the monotonic clock.
struct RecoveryWindow {
  // The window of an ordinary interruption, and of the first one after a wake from sleep.
  static constexpr std::chrono::nanoseconds kSpan = std::chrono::seconds(10);
  static constexpr std::chrono::nanoseconds kSpanAfterWake = std::chrono::seconds(30);

  // The first failed reopen of the current interruption, if any.
  std::optional<std::chrono::nanoseconds> started;
  // Retry delays handed out so far.
  std::uint64_t attempts = 0;
  std::chrono::nanoseconds span = kSpan;

  // A reopen failed at `now`: the delay before the next attempt (250 ms, 500 ms, 1 s, then 2 s,
  // never past the end of the window), or none once the window is used up.
  std::optional<std::chrono::nanoseconds> failed(std::chrono::nanoseconds now);
};

// When the user reads about a native failure: the capture failed (the words end with what to
// do), or it is being reopened (they end saying that Listen keeps trying).
enum class AudioFailureMoment { kFailed, kRetrying };

// The user's words for a failure text of the native layer: what failed (no PulseAudio server, no
// default output, the output's monitor gone, or the capture not opened) and what to do. The native
// text, with the audio server's own error number, goes only to the diagnostics: it is recorded as
// the breadcrumb audio_errors::kNativeAudioBreadcrumb.
std::string audio_failure_words(std::string_view native, AudioFailureMoment moment);
// Records a native failure text for the diagnostics only.
void record_native_audio_failure(std::string_view native);

// What ends a capture whose device did not come back, from the native layer's last message:
// AUDIO_OUTPUT_UNAVAILABLE when there is no output device, the words of a lost audio server, else
// AUDIO_CAPTURE_INTERRUPTED.
std::string recovery_failure_code(std::string_view message);

}  // namespace kestro::voice
