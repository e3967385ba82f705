/*
 * Builds both kinds of stream around one audio channel: the sender goes into the capture slot,
 * bare or inside the native tap, and the window and receiver are kept beside it.
 */
#include "src/voice/audio/audio_stream.h"

#include <utility>

namespace kestro::voice {

namespace {

constexpr std::uint32_t kDemoSampleRate = 16'000;

}  // namespace

Result<SystemAudioStream> SystemAudioStream::start() {
  auto [sender, receiver] = audio_channel();
  // Taken before the sender is moved into the native capture, after which it must not be used.
  auto window = sender.window();
  auto [capture, rate] = KESTRO_TRY(NativeSystemAudioCapture::start(std::move(sender)));
  SystemAudioStream stream;
  stream.window = std::move(window);
  stream.receiver.emplace(std::move(receiver));
  stream.capture.emplace(std::in_place_type<NativeSystemAudioCapture>, std::move(capture));
  stream.sample_rate = rate;
  return stream;
}

SystemAudioStream SystemAudioStream::demo() {
  auto [sender, receiver] = audio_channel();
  SystemAudioStream stream;
  stream.window = sender.window();
  stream.receiver.emplace(std::move(receiver));
  stream.capture.emplace(std::in_place_type<AudioSender>, std::move(sender));
  stream.sample_rate = kDemoSampleRate;
  return stream;
}

void SystemAudioStream::stop() && {
  // The feeding end goes first, so nothing produces audio while the receiver and window are
  // released.
  capture.reset();
  receiver.reset();
  window.reset();
}

}  // namespace kestro::voice
