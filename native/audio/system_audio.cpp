// The capture behind a system-audio handle: it owns one tap at a time and rebuilds it when the
// default output changes, the recorded device changes or goes away, the audio server goes away,
// or the system wakes. Every field is touched only on the control queue; device and system
// handlers merely post there, where the flags and tokens decide whether the work still applies.
// How long to wait between failed attempts is the caller's choice, told through the state
// callback.
#include "native/audio/system_audio.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <utility>
#include <vector>

namespace kestro::native::audio {

std::string audio_status_message(std::string_view prefix, int32_t status) {
  const auto bits = static_cast<uint32_t>(status);
  std::string code;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((bits >> shift) & 0xff);
    if (byte < 32 || byte > 126) {
      code = std::to_string(status);
      break;
    }
    code += static_cast<char>(byte);
  }
  std::string message(prefix);
  message += " failed (";
  message += code;
  message += ")";
  return message;
}

uint32_t tap_frame_count(const uint32_t* byte_sizes, const uint32_t* channel_counts, uint32_t count) {
  uint32_t frames = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t here = channel_counts[i] == 0 ? 0 : (byte_sizes[i] / 4) / channel_counts[i];
    frames = i == 0 ? here : std::min(frames, here);
  }
  return frames;
}

uint64_t boottime_ns() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// ---- SerialQueue ----

SerialQueue::SerialQueue(std::string thread_name, std::shared_ptr<async::Timers> timers)
    : timers_(std::move(timers)), thread_([this, name = std::move(thread_name)] { run(name); }) {}

SerialQueue::~SerialQueue() { close(); }

void SerialQueue::post_to(State& state, std::function<void()> work) {
  ThreadLock lock(state.mutex);
  if (state.closed) return;
  state.ready.push_back(std::move(work));
  state.wake.notify_one();
}

void SerialQueue::post(std::function<void()> work) { post_to(*state_, std::move(work)); }

void SerialQueue::post_after(std::chrono::nanoseconds delay, std::function<void()> work) {
  {
    ThreadLock lock(state_->mutex);
    if (state_->closed) return;
  }
  // The timer holds the state only weakly: it never keeps a closed queue's closures alive.
  timers_->schedule(timers_->now() + delay, [state = std::weak_ptr<State>(state_), work = std::move(work)]() mutable {
    if (auto alive = state.lock()) post_to(*alive, std::move(work));
  });
}

void SerialQueue::run_sync(const std::function<void()>& work) {
  // A closure dropped unrun by close() breaks the promise, which ends the wait as well.
  auto task = std::make_shared<std::packaged_task<void()>>(work);
  auto done = task->get_future();
  post([task] { (*task)(); });
  task.reset();
  done.wait();
}

void SerialQueue::close() {
  std::deque<std::function<void()>> ready;
  {
    ThreadLock lock(state_->mutex);
    state_->closed = true;
    ready.swap(state_->ready);
    state_->wake.notify_one();
  }
  // The dropped closures are destroyed here, outside the lock.
  ready.clear();
  if (!thread_.joinable()) return;
  if (on_queue()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::run(std::string thread_name) {
  pthread_setname_np(pthread_self(), thread_name.c_str());
  // The state, not `this`: after a close on this thread detaches it, the queue may be gone.
  const std::shared_ptr<State> state = state_;
  ThreadLock lock(state->mutex);
  for (;;) {
    if (state->closed) return;
    if (state->ready.empty()) {
      lock.wait(state->wake);
      continue;
    }
    auto work = std::move(state->ready.front());
    state->ready.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

// ---- LiveAudioCapture ----

namespace {

// The environment, with timers of the capture's own when it brings none.
LiveAudioEnvironment with_timers(LiveAudioEnvironment environment) {
  if (!environment.timers) environment.timers = std::make_shared<async::SystemTimers>();
  return environment;
}

}  // namespace

LiveAudioCapture::LiveAudioCapture(LiveAudioEnvironment environment,
                                   kestro_audio_callback callback,
                                   kestro_audio_state_callback state_callback, void* context)
    : environment_(with_timers(std::move(environment))),
      callback_(callback),
      state_callback_(state_callback),
      context_(context),
      control_queue_(kControlThreadName, environment_.timers) {}

LiveAudioCapture::~LiveAudioCapture() { control_queue_.close(); }

std::function<void()> LiveAudioCapture::poster(void (LiveAudioCapture::*member)()) {
  return [weak = weak_from_this(), member] {
    auto self = weak.lock();
    if (!self) return;
    self->control_queue_.post([weak, member] {
      if (auto alive = weak.lock()) ((*alive).*member)();
    });
  };
}

std::optional<double> LiveAudioCapture::start(std::string* error) {
  std::optional<double> rate;
  std::string message;
  control_queue_.run_sync([&] {
    if (!open(&message)) return;
    if (!environment_.backend->watch_default_output(poster(&LiveAudioCapture::recover))) {
      message = kObserveDeviceChangesFailed;
      return;
    }
    watching_default_output_ = true;
    if (environment_.sleep_wake) {
      environment_.sleep_wake->subscribe(poster(&LiveAudioCapture::will_sleep),
                                         poster(&LiveAudioCapture::did_wake));
      watching_sleep_wake_ = true;
    }
    const double current = system_ ? system_->sample_rate() : 0;
    if (!(current > 0)) {
      message = kInvalidSampleRate;
      return;
    }
    rate = current;
  });
  if (!rate) {
    *error = message.empty() ? kStartFailed : message;
    stop();
  }
  return rate;
}

void LiveAudioCapture::stop() {
  control_queue_.run_sync([this] { stop_on_queue(); });
  // Drops a pending retry and waits for nothing else to run.
  control_queue_.close();
}

void LiveAudioCapture::stop_on_queue() {
  stopped_ = true;
  if (watching_default_output_) {
    environment_.backend->unwatch_default_output();
    watching_default_output_ = false;
  }
  if (watching_sleep_wake_) {
    environment_.sleep_wake->unsubscribe();
    watching_sleep_wake_ = false;
  }
  close();
}

bool LiveAudioCapture::open(std::string* error) {
  ++generation_;
  const uint64_t generation = generation_;
  auto tap = environment_.backend->create_tap();
  if (auto failure = tap->start(callback_, context_, generation)) {
    close();
    *error = *failure;
    return false;
  }
  system_ = std::move(tap);

  // Changes of this open's devices matter only while it is the current one.
  auto capture_changed = [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    self->control_queue_.post([weak, generation] {
      auto alive = weak.lock();
      if (alive && alive->generation_ == generation) alive->recover();
    });
  };
  const auto device = system_->output_device();
  if (!device) {
    close();
    *error = kObserveDefaultDeviceFailed;
    return false;
  }
  if (*device != kNoDevice && !system_->observe_output_device(*device, capture_changed)) {
    close();
    *error = kObservePhysicalDeviceFailed;
    return false;
  }
  if (!system_->observe_capture(capture_changed)) {
    close();
    *error = kObserveCaptureDeviceFailed;
    return false;
  }
  return true;
}

void LiveAudioCapture::close() {
  if (!system_) return;
  system_->remove_observers();
  system_->stop();
  system_.reset();
}

void LiveAudioCapture::recover() {
  if (stopped_ || sleeping_) return;
  ++retry_token_;
  const bool waking = std::exchange(waking_, false);
  if (retry_attempt_ == 0) state_callback_(nullptr, true, waking, context_);
  close();
  std::string error;
  if (open(&error)) {
    retry_attempt_ = 0;
    state_callback_(nullptr, false, false, context_);
    return;
  }
  if (error.empty()) error = kStartFailed;
  const double delay = state_callback_(error.c_str(), true, false, context_);
  // A negative answer gives up; so does one that is not a number at all.
  if (delay < 0 || std::isnan(delay)) {
    stopped_ = true;
    return;
  }
  schedule_retry_after(delay);
}

void LiveAudioCapture::schedule_retry_after(double seconds) {
  ++retry_attempt_;
  const uint64_t token = retry_token_;
  auto fire = [weak = weak_from_this(), token] {
    auto alive = weak.lock();
    if (alive && alive->retry_token_ == token) alive->recover();
  };
  // Longer than a day means "not in this session"; it also keeps the conversion in range.
  const double bounded = std::min(seconds, 86'400.0);
  control_queue_.post_after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bounded)), std::move(fire));
}

void LiveAudioCapture::will_sleep() {
  if (stopped_) return;
  sleeping_ = true;
  state_callback_(nullptr, true, false, context_);
  close();
}

void LiveAudioCapture::did_wake() {
  sleeping_ = false;
  retry_attempt_ = 0;
  waking_ = true;
  recover();
}

// ---- The C surface ----

namespace {

char* copy_text(const std::string& text) { return strdup(text.c_str()); }

using Handle = std::shared_ptr<LiveAudioCapture>;

void discard_permission_audio(float**, uint32_t*, uint32_t, uint32_t, uint64_t, int32_t, uint64_t, void*,
                              double) {}

}  // namespace

void* start_system_audio(LiveAudioEnvironment environment, kestro_audio_callback callback,
                         kestro_audio_state_callback state_callback, void* context,
                         double* out_sample_rate, char** out_error) {
  if (callback == nullptr || state_callback == nullptr || out_sample_rate == nullptr || out_error == nullptr) {
    return nullptr;
  }
  *out_error = nullptr;
  auto live = std::make_shared<LiveAudioCapture>(std::move(environment), callback, state_callback, context);
  std::string error;
  const auto rate = live->start(&error);
  if (!rate) {
    *out_error = copy_text(error);
    return nullptr;
  }
  *out_sample_rate = *rate;
  return new Handle(std::move(live));
}

bool request_permission(AudioTap& tap, char** out_error) {
  if (out_error != nullptr) *out_error = nullptr;
  const auto failure = tap.start(&discard_permission_audio, nullptr, 0);
  tap.stop();
  if (!failure) return true;
  if (out_error != nullptr) *out_error = copy_text(failure->empty() ? std::string(kPermissionFailed) : *failure);
  return false;
}

}  // namespace kestro::native::audio

using namespace kestro::native::audio;

extern "C" void* kestro_system_audio_start(kestro_audio_callback callback,
                                           kestro_audio_state_callback state_callback, void* context,
                                           double* out_sample_rate, char** out_error) {
  if (callback == nullptr || state_callback == nullptr || out_sample_rate == nullptr || out_error == nullptr) {
    return nullptr;
  }
  return start_system_audio({make_pulse_backend(), make_logind_sleep_wake(), {}}, callback, state_callback,
                            context, out_sample_rate, out_error);
}

extern "C" void kestro_system_audio_stop(void* handle) {
  if (handle == nullptr) return;
  auto* live = static_cast<Handle*>(handle);
  (*live)->stop();
  delete live;
}

extern "C" uint64_t kestro_audio_host_time_ns(void) { return boottime_ns(); }

extern "C" bool kestro_request_system_audio_permission(char** out_error) {
  auto tap = make_pulse_tap();
  return request_permission(*tap, out_error);
}
