// One capture of system audio for a Listen session: created by the Listen start, kept in the
// session until stopped. A demo session's stream has the same shape but no tap: its channel
// stays open and carries nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/core/result.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/audio_native.h"

namespace kestro::voice {

struct SystemAudioStream {
  // What feeds the channel: the native tap, or a sender held open without one.
  using Capture = std::variant<NativeSystemAudioCapture, AudioSender>;

  // Starts the native capture. Blocking: run it on a blocking worker.
  static Result<SystemAudioStream> start();
  // A stream without audio, at 16,000 Hz.
  static SystemAudioStream demo();
  // Stops the capture (for a native one, the tap before its context), then drops the receiver if
  // still here and the window. Blocking. Afterwards no callback runs and the channel has ended.
  void stop() &&;

  std::shared_ptr<CaptureWindow> window;
  // Moved out by the Listen start for the Listen run.
  std::optional<AudioReceiver> receiver;
  std::optional<Capture> capture;
  std::uint32_t sample_rate = 0;
};

}  // namespace kestro::voice
