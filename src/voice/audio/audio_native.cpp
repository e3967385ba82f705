/*
 * Turns the native layer's C callbacks into calls on an AudioSender and ties the native handle's
 * life to a C++ object. start creates the CallbackContext and passes its address to the native
 * layer, which hands it back to receive_audio with each block and to receive_state with each
 * device change. receive_state answers with a delay that drives the native retries, and ends the
 * capture through the sender once the recovery window is used up.
 */
#include "src/voice/audio/audio_native.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"
#include "native/kestro_native.h"
#include "src/voice/audio/audio_errors.h"

namespace kestro::voice {

std::uint32_t rate_to_hz(double rate) {
  // Written as a negation so that NaN is caught too.
  if (!(rate > 0)) return 0;
  const double rounded = std::round(rate);
  // Converting a double beyond the integer's range is undefined, so large values and infinity
  // saturate here.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

void receive_audio(float** buffers, std::uint32_t* channel_counts, std::uint32_t buffer_count,
                   std::uint32_t frame_count, std::uint64_t host_time, std::int32_t source, std::uint64_t generation,
                   void* context, double sample_rate) noexcept {
  if (buffers == nullptr || channel_counts == nullptr || context == nullptr || frame_count == 0 ||
      buffer_count == 0) {
    return;
  }
  std::uint32_t total_channels = 0;
  for (std::uint32_t i = 0; i < buffer_count; ++i) {
    if (buffers[i] == nullptr) return;
    // A sum past 32 bits would wrap and let the mixer read past a buffer: refused like no channels.
    if (channel_counts[i] > std::numeric_limits<std::uint32_t>::max() - total_channels) return;
    total_channels += channel_counts[i];
  }
  // The mixer divides by this total, so a block without channels is dropped rather than sent as
  // silence.
  if (total_channels == 0) return;

  AudioChunk chunk;
  chunk.samples = mono_f32_to_pcm16(frame_count, std::span<const float* const>(buffers, buffer_count),
                                    std::span<const std::uint32_t>(channel_counts, buffer_count), total_channels);
  chunk.captured_at = host_time;
  chunk.generation = generation;
  chunk.sample_rate = rate_to_hz(sample_rate);
  // Any source other than 0 counts as microphone, which send discards.
  chunk.source = source == 0 ? Source::system : Source::microphone;
  static_cast<CallbackContext*>(context)->sender.send(std::move(chunk));
}

double receive_state(const char* message, bool interrupted, bool long_window, void* context) noexcept {
  if (context == nullptr) return -1.0;
  auto& callbacks = *static_cast<CallbackContext*>(context);
  std::optional<std::string> native_message;
  if (message != nullptr) native_message = text::to_utf8_lossy(message);
  const std::chrono::nanoseconds now = callbacks.clock.monotonic();
  // Held to the end, so resetting the window, setting the notice and failing the sender act as one
  // step per call.
  ThreadLock lock(callbacks.recovery_mutex);

  if (!interrupted) {
    // The device works again.
    callbacks.recovery = RecoveryWindow{};
    callbacks.sender.set_notice(std::nullopt);
    return 0.0;
  }
  if (!native_message) {
    // An interruption begins; the first after a wake from sleep gets the longer window.
    callbacks.recovery = RecoveryWindow{};
    if (long_window) callbacks.recovery.span = RecoveryWindow::kSpanAfterWake;
    callbacks.sender.set_notice(std::string(audio_errors::kAudioPaused));
    return 0.0;
  }
  // A reopen failed: the notice says what failed in words while the retries go on.
  if (const auto delay = callbacks.recovery.failed(now)) {
    callbacks.sender.set_notice(audio_failure_words(*native_message, AudioFailureMoment::kRetrying));
    return std::chrono::duration<double>(*delay).count();
  }
  record_native_audio_failure(*native_message);
  // Deactivates the capture and stores the failure before -1 tells the native layer to stop
  // trying.
  callbacks.sender.fail(recovery_failure_code(*native_message));
  return -1.0;
}

Result<std::pair<NativeSystemAudioCapture, std::uint32_t>> NativeSystemAudioCapture::start(AudioSender sender) {
  // On the heap so that its address stays the same when the owning pointer moves into the capture
  // and the capture moves to the caller.
  auto context = std::make_unique<CallbackContext>(std::move(sender), time::system_clock());
  double reported = 0;
  char* error = nullptr;
  void* handle = kestro_system_audio_start(&receive_audio, &receive_state, context.get(), &reported, &error);
  if (handle == nullptr) {
    // The text is copied before the native string is freed on the next line.
    std::string failure = error != nullptr ? text::to_utf8_lossy(error) : std::string(audio_errors::kStartFailed);
    kestro_system_audio_free_error(error);
    return Err(audio_failure_words(failure, AudioFailureMoment::kFailed));
  }
  // Takes ownership before the rate is checked, so the early return below also stops the running
  // handle.
  NativeSystemAudioCapture capture(std::move(context), handle);
  const std::uint32_t rate = rate_to_hz(reported);
  // Dropping the capture stops the native handle before it releases the context.
  if (rate == 0) return Err(std::string(audio_errors::kInvalidSampleRate));
  return std::make_pair(std::move(capture), rate);
}

// The source is left with a null handle, so only one object ever passes the live one to stop.
NativeSystemAudioCapture::NativeSystemAudioCapture(NativeSystemAudioCapture&& other) noexcept
    : context_(std::move(other.context_)), handle_(std::exchange(other.handle_, nullptr)) {}

NativeSystemAudioCapture& NativeSystemAudioCapture::operator=(NativeSystemAudioCapture&& other) noexcept {
  if (this != &other) {
    // The old capture is stopped before its context is replaced. Without the self-check, assigning
    // an object to itself would stop its own capture.
    release();
    context_ = std::move(other.context_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

NativeSystemAudioCapture::~NativeSystemAudioCapture() { release(); }

void NativeSystemAudioCapture::release() {
  // Stop comes first because callbacks may still use the context until it returns. The exchange
  // keeps a second release from stopping the same handle again.
  kestro_system_audio_stop(std::exchange(handle_, nullptr));
  context_.reset();
}

}  // namespace kestro::voice
