/*
 * Paces the reopening of a lost audio device with growing delays inside a bounded window, and
 * reduces the last error message to one of two codes.
 */
#include "src/voice/device_recovery.h"

#include <algorithm>
#include <array>

#include "src/voice/audio_errors.h"

namespace kestro::voice {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::nanoseconds, 4> kRetryDelays = {250ms, 500ms, 1s, 2s};

}  // namespace

std::optional<std::chrono::nanoseconds> RecoveryWindow::failed(std::chrono::nanoseconds now) {
  if (!started) started = now;
  const std::chrono::nanoseconds elapsed = now > *started ? now - *started : 0ns;
  if (span <= elapsed) return std::nullopt;
  const auto delay = kRetryDelays[std::min<std::uint64_t>(attempts, kRetryDelays.size() - 1)];
  ++attempts;
  // With the default 10 s span, a fifth failure 9.5 s after the first gets 500 ms rather than 2 s.
  return std::min(delay, span - elapsed);
}

std::string_view recovery_failure_code(std::string_view message) {
  if (message == audio_errors::kOutputUnavailable || message == audio_errors::kObserveDefaultDeviceFailed) {
    return audio_errors::kOutputUnavailable;
  }
  return audio_errors::kCaptureInterrupted;
}

}  // namespace kestro::voice
