// The bridge from the native system-audio layer to the capture channel: the two callbacks it
// calls on its own queues, and the capture object that owns a native handle and the context the
// callbacks receive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "base/time/clock.h"
#include "src/voice/audio/audio.h"
#include "src/voice/audio/device_recovery.h"

namespace kestro::voice {

// What the callbacks work with. Its address is the native context pointer, so it must outlive
// every callback: it is released only after the native capture has stopped.
struct CallbackContext {
  CallbackContext(AudioSender sender, const time::Clock& clock) : sender(std::move(sender)), clock(clock) {}

  AudioSender sender;
  // Taken only by receive_state, on the native control queue.
  ThreadMutex recovery_mutex;
  RecoveryWindow recovery KESTRO_GUARDED_BY(recovery_mutex);
  // Where receive_state reads the monotonic instants of failed reopens.
  const time::Clock& clock;
};

// The native audio callback: mixes the block to mono 16-bit and sends it. Never unwinds into the
// caller (a failure inside ends the process).
void receive_audio(float** buffers, std::uint32_t* channel_counts, std::uint32_t buffer_count,
                   std::uint32_t frame_count, std::uint64_t host_time, std::int32_t source, std::uint64_t generation,
                   void* context, double sample_rate) noexcept;

// The native device-state callback: keeps the device notice and the retry schedule, and fails the
// capture when the device does not come back in time. Returns the seconds to wait before the next
// reopen, or −1 to make the native layer give up.
double receive_state(const char* message, bool interrupted, bool long_window, void* context) noexcept;

// A running native capture of system audio. Destroying it stops the native capture first, then
// releases the callback context.
class NativeSystemAudioCapture {
 public:
  // Starts the native capture feeding `sender`; the capture and its sample rate, or the error
  // text. Blocking.
  static Result<std::pair<NativeSystemAudioCapture, std::uint32_t>> start(AudioSender sender);

  NativeSystemAudioCapture(NativeSystemAudioCapture&& other) noexcept;
  NativeSystemAudioCapture& operator=(NativeSystemAudioCapture&& other) noexcept;
  ~NativeSystemAudioCapture();

 private:
  NativeSystemAudioCapture(std::unique_ptr<CallbackContext> context, void* handle)
      : context_(std::move(context)), handle_(handle) {}
  void release();

  std::unique_ptr<CallbackContext> context_;
  void* handle_ = nullptr;
};

// A sample rate reported as f64, rounded half away from zero and saturated to u32 (negative or
// not a number gives 0).
std::uint32_t rate_to_hz(double rate);

}  // namespace kestro::voice
