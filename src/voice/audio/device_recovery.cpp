/*
 * Sorts the native layer's failure texts into a few kinds and derives from them both the user's
 * words and the code that ends a capture. RecoveryWindow separately paces the reopen attempts and
 * holds the state of one interruption between calls.
 */
#include "src/voice/audio/device_recovery.h"

#include <algorithm>
#include <array>

#include "base/json/json.h"
#include "src/telemetry/reporting.h"
#include "src/voice/audio/audio_errors.h"

namespace kestro::voice {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::nanoseconds, 4> kRetryDelays = {250ms, 500ms, 1s, 2s};

}  // namespace

std::optional<std::chrono::nanoseconds> RecoveryWindow::failed(std::chrono::nanoseconds now) {
  // The window opens at the first failure, not at the interruption itself, and later failures keep
  // that instant.
  if (!started) started = now;
  // An instant before the start counts as zero elapsed time.
  const std::chrono::nanoseconds elapsed = now > *started ? now - *started : 0ns;
  if (span <= elapsed) return std::nullopt;
  const auto delay = kRetryDelays[std::min<std::uint64_t>(attempts, kRetryDelays.size() - 1)];
  ++attempts;
  // With the 10 s span, a fourth failure at 9.5 s would pick 2 s but gets the remaining 500 ms. A
  // failure at 10 s or later gets no delay.
  return std::min(delay, span - elapsed);
}

namespace {

enum class NativeFailure { kNoServer, kNoDefaultOutput, kMonitorGone, kOther };

// Prefixes are matched where more text may follow the fixed part; the missing default output must
// match exactly. Unknown texts fall to kOther.
NativeFailure native_failure(std::string_view native) {
  if (native.starts_with(audio_errors::kNativeServerUnreachable)) return NativeFailure::kNoServer;
  if (native == audio_errors::kNativeNoDefaultOutput) return NativeFailure::kNoDefaultOutput;
  if (native.starts_with(audio_errors::kNativeMonitorMissing) ||
      native.starts_with(audio_errors::kNativeStartingCallback) ||
      native.starts_with(audio_errors::kNativeStartingCapture)) {
    return NativeFailure::kMonitorGone;
  }
  return NativeFailure::kOther;
}

std::string failure_words(NativeFailure failure, AudioFailureMoment moment) {
  std::string_view what = audio_errors::kCaptureNotOpened;
  std::string_view then = audio_errors::kCheckOutput;
  switch (failure) {
    case NativeFailure::kNoServer:
      what = audio_errors::kNoAudioServer;
      then = audio_errors::kStartAudioServer;
      break;
    case NativeFailure::kNoDefaultOutput:
      what = audio_errors::kNoDefaultOutput;
      then = audio_errors::kChooseOutput;
      break;
    case NativeFailure::kMonitorGone:
      what = audio_errors::kMonitorGone;
      break;
    case NativeFailure::kOther:
      break;
  }
  // While reopening goes on, this replaces the advice chosen above but keeps the description of
  // what failed.
  if (moment == AudioFailureMoment::kRetrying) then = audio_errors::kStillTrying;
  std::string text(what);
  text += then;
  return text;
}

}  // namespace

void record_native_audio_failure(std::string_view native) {
  telemetry::record(audio_errors::kNativeAudioBreadcrumb, json::Value{{"native", native}});
}

std::string audio_failure_words(std::string_view native, AudioFailureMoment moment) {
  record_native_audio_failure(native);
  return failure_words(native_failure(native), moment);
}

std::string recovery_failure_code(std::string_view message) {
  // These two messages are compared before the native texts are sorted, as native_failure() has no
  // kind of its own for them.
  if (message == audio_errors::kOutputUnavailable || message == audio_errors::kObserveDefaultDeviceFailed) {
    return std::string(audio_errors::kOutputUnavailable);
  }
  switch (native_failure(message)) {
    case NativeFailure::kNoDefaultOutput:
      return std::string(audio_errors::kOutputUnavailable);
    case NativeFailure::kNoServer:
      // A lost server yields readable words instead of a code, with the advice of a final failure.
      return failure_words(NativeFailure::kNoServer, AudioFailureMoment::kFailed);
    case NativeFailure::kMonitorGone:
    case NativeFailure::kOther:
      break;
  }
  return std::string(audio_errors::kCaptureInterrupted);
}

}  // namespace kestro::voice
