// System audio behind the C functions: one capture of the default output (an AudioTap), the
// object behind the handle that rebuilds it when devices change or the system sleeps and wakes
// (LiveAudioCapture), and the seams that let tests drive it (AudioBackend, SleepWakeSource, the
// timers a retry waits on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/async/timers.h"
#include "base/core/thread_mutex.h"
#include "native/kestro_native.h"

namespace kestro::native::audio {

// Fixed texts of the audio functions.
inline constexpr const char* kStartFailed = "Could not start audio capture";
inline constexpr const char* kObserveDeviceChangesFailed = "Could not observe audio device changes";
inline constexpr const char* kInvalidSampleRate = "System audio reported an invalid sample rate";
inline constexpr const char* kObserveDefaultDeviceFailed = "Could not observe the default audio device";
inline constexpr const char* kObservePhysicalDeviceFailed = "Could not observe the physical audio device";
inline constexpr const char* kObserveCaptureDeviceFailed = "Could not observe the audio capture device";
inline constexpr const char* kTapDescriptionFailed = "Could not create the system audio tap description";
inline constexpr const char* kUnsupportedFormat = "The selected output device uses an unsupported audio format";
inline constexpr const char* kCaptureRateFailed = "Could not read the aggregate capture sample rate";
inline constexpr const char* kPermissionFailed = "Could not request system audio access";
// The audio server names no default output, or the one it names has no monitor to record (it
// went away between the two questions).
inline constexpr const char* kNoDefaultOutput = "The audio server has no default output";
inline constexpr const char* kMonitorMissing = "The default output's monitor is missing";
// Prefixes of the messages for a failed call of the audio server.
inline constexpr const char* kCreatingTap = "Creating the system audio tap";
inline constexpr const char* kReadingFormat = "Reading the system audio format";
inline constexpr const char* kCreatingCaptureDevice = "Creating the audio capture device";
inline constexpr const char* kStartingCallback = "Starting the audio callback";
inline constexpr const char* kStartingCapture = "Starting system audio capture";

// Names the audio server shows for our client and our recording stream.
inline constexpr const char* kTapName = "Kestro Voice Assistant";
inline constexpr const char* kCaptureDeviceName = "Kestro Voice Assistant Audio";

// Thread names (the kernel keeps 15 characters) of the audio delivery and of device control.
inline constexpr const char* kAudioThreadName = "system-audio";
inline constexpr const char* kControlThreadName = "audio-control";

// "<prefix> failed (<code>)": the status's four bytes, most significant first, when all of them
// are printable ASCII (a four-character code), else the status as a signed decimal number.
std::string audio_status_message(std::string_view prefix, int32_t status);

// The frames to read from every buffer: the smallest (bytes / 4) / channels over all buffers, a
// buffer without channels counting as 0.
uint32_t tap_frame_count(const uint32_t* byte_sizes, const uint32_t* channel_counts, uint32_t count);

// CLOCK_BOOTTIME in nanoseconds.
uint64_t boottime_ns();

// A serial queue on its own named thread: closures run one at a time, in the order posted (a
// delayed one once `timers` say its time has come). Closing drops what has not run, a delayed
// closure included, and waits for what runs.
class SerialQueue {
 public:
  SerialQueue(std::string thread_name, std::shared_ptr<async::Timers> timers);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Both do nothing once the queue is closed.
  void post(std::function<void()> work);
  void post_after(std::chrono::nanoseconds delay, std::function<void()> work);
  // Runs `work` on the queue and returns when it has run (at once when the queue is closed,
  // without running it). Must not be called from the queue's own thread.
  void run_sync(const std::function<void()>& work);
  void close();
  bool on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // What the queue's thread and the timers share; a timer that fires after the queue is gone
  // finds it closed.
  struct State {
    ThreadMutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready KESTRO_GUARDED_BY(mutex);
    bool closed KESTRO_GUARDED_BY(mutex) = false;
  };
  static void post_to(State& state, std::function<void()> work);
  void run(std::string thread_name);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  const std::shared_ptr<async::Timers> timers_;
  std::thread thread_;
};

// Means "no output device" where a device index is expected.
inline constexpr uint32_t kNoDevice = UINT32_MAX;

// One recording of the default output, for one device configuration. Started once; a change of
// device makes the owner replace it.
class AudioTap {
 public:
  virtual ~AudioTap() = default;
  // Starts audio flowing to `callback` on the tap's own audio thread, each call carrying
  // `generation` and `context`. On failure returns the message, with everything undone.
  virtual std::optional<std::string> start(kestro_audio_callback callback, void* context,
                                           uint64_t generation) = 0;
  // When it returns, no audio callback or change handler is running and none will follow. Safe
  // at any time and more than once.
  virtual void stop() = 0;
  // The rate audio is delivered at; 0 before a successful start.
  virtual double sample_rate() const = 0;

  // The output device the tap records (kNoDevice when none); nullopt when the lookup failed.
  virtual std::optional<uint32_t> output_device() = 0;
  // Calls `changed` (on any thread) when the device's rate changes or it goes away.
  virtual bool observe_output_device(uint32_t device, std::function<void()> changed) = 0;
  // Calls `changed` (on any thread) when the recording itself ends or the server goes away.
  virtual bool observe_capture(std::function<void()> changed) = 0;
  // Removes both observers; when it returns neither handler is running.
  virtual void remove_observers() = 0;
};

// What the live capture needs from the audio system.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual std::unique_ptr<AudioTap> create_tap() = 0;
  // Calls `changed` (on any thread) whenever the user picks another default output, until
  // unwatch_default_output returns. False when the watch cannot be set up.
  virtual bool watch_default_output(std::function<void()> changed) = 0;
  virtual void unwatch_default_output() = 0;
};

// The system's announcements that it is about to sleep and that it woke.
class SleepWakeSource {
 public:
  virtual ~SleepWakeSource() = default;
  // The handlers may run on any thread until unsubscribe returns.
  virtual void subscribe(std::function<void()> will_sleep, std::function<void()> did_wake) = 0;
  virtual void unsubscribe() = 0;
};

struct LiveAudioEnvironment {
  std::shared_ptr<AudioBackend> backend;
  std::shared_ptr<SleepWakeSource> sleep_wake;
  // What a retry waits on (tests drive async::ManualTimers). None: timers of the capture's own,
  // on the system's clock.
  std::shared_ptr<async::Timers> timers;
};

// The PulseAudio backend and the logind sleep source of the running system (logind on the system
// bus, or on the bus at `bus_address` when one is given).
std::shared_ptr<AudioBackend> make_pulse_backend();
std::unique_ptr<AudioTap> make_pulse_tap();
std::shared_ptr<SleepWakeSource> make_logind_sleep_wake(std::string bus_address = {});

// The object behind a capture handle. Its state lives on the control queue; the caller's thread
// only waits for it there.
class LiveAudioCapture : public std::enable_shared_from_this<LiveAudioCapture> {
 public:
  LiveAudioCapture(LiveAudioEnvironment environment, kestro_audio_callback callback,
                   kestro_audio_state_callback state_callback, void* context);
  ~LiveAudioCapture();

  // Opens audio and starts watching devices, sleep and wake. Returns the sample rate, or the
  // error message after stopping everything.
  std::optional<double> start(std::string* error);
  // When it returns no callback runs and none will follow.
  void stop();

 private:
  // All of these run on the control queue.
  bool open(std::string* error);
  void close();
  void recover();
  void schedule_retry_after(double seconds);
  void will_sleep();
  void did_wake();
  void stop_on_queue();
  // Posts `member` to the control queue for as long as this object lives.
  std::function<void()> poster(void (LiveAudioCapture::*member)());

  LiveAudioEnvironment environment_;
  const kestro_audio_callback callback_;
  const kestro_audio_state_callback state_callback_;
  void* const context_;
  SerialQueue control_queue_;

  std::unique_ptr<AudioTap> system_;
  uint64_t generation_ = 0;
  uint64_t retry_attempt_ = 0;
  uint64_t retry_token_ = 0;
  bool stopped_ = false;
  bool sleeping_ = false;
  bool waking_ = false;
  bool watching_default_output_ = false;
  bool watching_sleep_wake_ = false;
};

// The C functions' start over a given environment (the tests' way in); the result is a handle
// for kestro_system_audio_stop.
void* start_system_audio(LiveAudioEnvironment environment, kestro_audio_callback callback,
                         kestro_audio_state_callback state_callback, void* context,
                         double* out_sample_rate, char** out_error);

// The permission check over a given tap.
bool request_permission(AudioTap& tap, char** out_error);

}  // namespace kestro::native::audio
