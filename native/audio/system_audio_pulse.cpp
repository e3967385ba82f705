// System audio over the PulseAudio client API (PipeWire's pulse server speaks it too): a tap
// records the default sink's monitor as 32-bit float at the sink's rate and channel count, and a
// watcher follows the server's choice of default sink.
//
// Each tap has its own threaded main loop, whose thread is the audio thread: audio callbacks run
// there one at a time, and stopping the loop joins it, so no callback outlives stop().
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <utility>

#include "native/audio/system_audio.h"

namespace kestro::native::audio {
namespace {

// How much audio the server gathers before handing it over: small enough for a live level meter,
// large enough to keep wake-ups rare.
constexpr pa_usec_t kFragmentUsec = 20'000;
// How long the default-sink watcher waits before reconnecting to a server that went away.
constexpr pa_usec_t kReconnectUsec = 1'000'000;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Waits, with the loop locked, until `operation` has finished; false when it failed or was
// cancelled (for instance because the server went away).
bool await_operation(pa_threaded_mainloop* loop, pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

pa_context* new_context(pa_threaded_mainloop* loop) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kTapName);
  pa_context* context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), kTapName, properties);
  pa_proplist_free(properties);
  return context;
}

// Waits, with the loop locked, until the context is ready or has failed.
bool await_ready(pa_threaded_mainloop* loop, pa_context* context) {
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

struct ServerInfoQuery {
  pa_threaded_mainloop* loop;
  std::string default_sink;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
  auto* query = static_cast<ServerInfoQuery*>(user);
  if (info != nullptr && info->default_sink_name != nullptr) query->default_sink = info->default_sink_name;
  pa_threaded_mainloop_signal(query->loop, 0);
}

struct SinkQuery {
  pa_threaded_mainloop* loop = nullptr;
  bool found = false;
  uint32_t index = kNoDevice;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* query = static_cast<SinkQuery*>(user);
  if (eol == 0 && info != nullptr) {
    query->found = true;
    query->index = info->index;
    query->spec = info->sample_spec;
    query->map = info->channel_map;
    query->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
    return;
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

void on_success(pa_context*, int, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

class PulseTap final : public AudioTap {
 public:
  ~PulseTap() override { stop(); }

  std::optional<std::string> start(kestro_audio_callback callback, void* context,
                                   uint64_t generation) override {
    callback_ = callback;
    callback_context_ = context;
    generation_ = generation;
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return kTapDescriptionFailed;
    context_ = new_context(loop_);
    if (context_ == nullptr) {
      stop();
      return kTapDescriptionFailed;
    }
    pa_context_set_state_callback(context_, &PulseTap::on_context_state, this);
    pa_threaded_mainloop_set_name(loop_, kAudioThreadName);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      stop();
      return kTapDescriptionFailed;
    }
    std::optional<std::string> failure;
    {
      LoopLock lock(loop_);
      failure = start_locked();
    }
    if (failure) stop();
    return failure;
  }

  void stop() override {
    if (loop_ == nullptr) return;
    {
      LoopLock lock(loop_);
      device_changed_ = nullptr;
      capture_changed_ = nullptr;
      if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    // Joins the audio thread: a callback that was running has returned.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  double sample_rate() const override { return rate_; }

  std::optional<uint32_t> output_device() override {
    if (loop_ == nullptr) return std::nullopt;
    LoopLock lock(loop_);
    if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) return std::nullopt;
    return sink_index_;
  }

  bool observe_output_device(uint32_t device, std::function<void()> changed) override {
    if (loop_ == nullptr) return false;
    LoopLock lock(loop_);
    if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
    observed_device_ = device;
    device_changed_ = std::move(changed);
    pa_context_set_subscribe_callback(context_, &PulseTap::on_subscription, this);
    if (!await_operation(loop_, pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK, &on_success, loop_))) {
      device_changed_ = nullptr;
      return false;
    }
    return true;
  }

  bool observe_capture(std::function<void()> changed) override {
    if (loop_ == nullptr) return false;
    LoopLock lock(loop_);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    capture_changed_ = std::move(changed);
    return true;
  }

  void remove_observers() override {
    if (loop_ == nullptr) return;
    LoopLock lock(loop_);
    device_changed_ = nullptr;
    capture_changed_ = nullptr;
  }

 private:
  // With the loop locked: connects, reads the default sink's format and starts recording its
  // monitor. Returns the failure message.
  std::optional<std::string> start_locked() {
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 || !await_ready(loop_, context_)) {
      return audio_status_message(kCreatingTap, pa_context_errno(context_));
    }

    ServerInfoQuery server{loop_, {}};
    if (!await_operation(loop_, pa_context_get_server_info(context_, &on_server_info, &server))) {
      return audio_status_message(kReadingFormat, pa_context_errno(context_));
    }
    if (server.default_sink.empty()) return std::string(kNoDefaultOutput);
    SinkQuery sink;
    sink.loop = loop_;
    if (!await_operation(loop_, pa_context_get_sink_info_by_name(context_, server.default_sink.c_str(), &on_sink_info, &sink))) {
      return audio_status_message(kReadingFormat, pa_context_errno(context_));
    }
    if (!sink.found || sink.monitor.empty()) return std::string(kMonitorMissing);
    if (sink.spec.rate == 0 || sink.spec.channels == 0) return std::string(kUnsupportedFormat);
    sink_index_ = sink.index;
    sink_spec_ = sink.spec;

    // The server converts the monitor to what we ask: float samples at the sink's own rate and
    // channel layout.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink.spec.rate, sink.spec.channels};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, kCaptureDeviceName);
    stream_ = pa_stream_new_with_proplist(context_, kCaptureDeviceName, &spec, &sink.map, properties);
    pa_proplist_free(properties);
    if (stream_ == nullptr) return audio_status_message(kCreatingCaptureDevice, pa_context_errno(context_));
    rate_ = spec.rate;
    channels_ = spec.channels;
    pa_stream_set_state_callback(stream_, &PulseTap::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseTap::on_read, this);

    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // The stream never follows the monitor elsewhere: when the sink goes, the stream ends, and
    // that ends this tap.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, sink.monitor.c_str(), &attributes, flags) < 0) {
      return audio_status_message(kStartingCallback, pa_context_errno(context_));
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return audio_status_message(kStartingCapture, pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
    if (actual == nullptr || actual->rate == 0 || actual->rate != rate_) return std::string(kCaptureRateFailed);
    return std::nullopt;
  }

  static void on_context_state(pa_context* context, void* user) {
    auto* self = static_cast<PulseTap*>(user);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->capture_changed_) self->capture_changed_();
  }

  static void on_stream_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseTap*>(user);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && self->capture_changed_) self->capture_changed_();
  }

  static void on_subscription(pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* user) {
    auto* self = static_cast<PulseTap*>(user);
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK || index != self->observed_device_) {
      return;
    }
    switch (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
      case PA_SUBSCRIPTION_EVENT_REMOVE:
        if (self->device_changed_) self->device_changed_();
        break;
      case PA_SUBSCRIPTION_EVENT_CHANGE:
        // Volume and port changes come here too; only a new format matters.
        if (pa_operation* operation = pa_context_get_sink_info_by_index(context, index, &PulseTap::on_changed_sink, self)) {
          pa_operation_unref(operation);
        }
        break;
      default:
        break;
    }
  }

  static void on_changed_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* self = static_cast<PulseTap*>(user);
    if (eol != 0 || info == nullptr || !self->device_changed_) return;
    if (info->sample_spec.rate != self->sink_spec_.rate || info->sample_spec.channels != self->sink_spec_.channels) {
      self->device_changed_();
    }
  }

  static void on_read(pa_stream* stream, size_t, void* user) {
    auto* self = static_cast<PulseTap*>(user);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr) self->deliver(stream, data, bytes);  // a null pointer is a hole: skipped
      pa_stream_drop(stream);
    }
  }

  void deliver(pa_stream* stream, const void* data, size_t bytes) {
    uint32_t byte_size = static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX));
    uint32_t channels = channels_;
    const uint32_t frames = tap_frame_count(&byte_size, &channels, 1);
    if (frames == 0) return;
    // The stream's latency is the age of the oldest unread sample, the first of this fragment.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) != 0 || negative != 0) latency = 0;
    const uint64_t now = boottime_ns();
    const uint64_t latency_ns = latency * 1000;
    uint64_t host_ns = now > latency_ns ? now - latency_ns : 0;
    // The latency estimate jitters by a little; the time stamps never run backwards.
    if (host_ns < last_host_ns_) host_ns = last_host_ns_;
    last_host_ns_ = host_ns;
    auto* buffer = static_cast<float*>(const_cast<void*>(data));
    callback_(&buffer, &channels, 1, frames, host_ns, 0, generation_, callback_context_, rate_);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Fixed before recording starts; read on the audio thread.
  kestro_audio_callback callback_ = nullptr;
  void* callback_context_ = nullptr;
  uint64_t generation_ = 0;
  double rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t sink_index_ = kNoDevice;
  pa_sample_spec sink_spec_{};
  // Audio thread only.
  uint64_t last_host_ns_ = 0;
  // Guarded by the loop lock.
  uint32_t observed_device_ = kNoDevice;
  std::function<void()> device_changed_;
  std::function<void()> capture_changed_;
};

// Follows the server's default sink on a connection of its own, for as long as the capture lives;
// when the server goes away it reconnects every second and compares the default sink it finds.
class PulseBackend final : public AudioBackend {
 public:
  ~PulseBackend() override { unwatch_default_output(); }

  std::unique_ptr<AudioTap> create_tap() override { return make_pulse_tap(); }

  bool watch_default_output(std::function<void()> changed) override {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    pa_threaded_mainloop_set_name(loop_, "audio-devices");
    if (pa_threaded_mainloop_start(loop_) < 0) {
      unwatch_default_output();
      return false;
    }
    bool ready = false;
    {
      LoopLock lock(loop_);
      changed_ = std::move(changed);
      connect();
      while (context_ != nullptr && !known_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(loop_);
      }
      ready = known_;
    }
    if (!ready) unwatch_default_output();
    return ready;
  }

  void unwatch_default_output() override {
    if (loop_ == nullptr) return;
    {
      LoopLock lock(loop_);
      changed_ = nullptr;
      if (reconnect_ != nullptr) {
        pa_threaded_mainloop_get_api(loop_)->time_free(reconnect_);
        reconnect_ = nullptr;
      }
      drop_context();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  // Loop thread or loop locked, from here on.
  void connect() {
    context_ = new_context(loop_);
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, &PulseBackend::on_state, this);
    pa_context_set_subscribe_callback(context_, &PulseBackend::on_subscription, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) schedule_reconnect();
  }

  void drop_context() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  void schedule_reconnect() {
    drop_context();
    // The first connection is the one the caller waits for; it does not retry.
    if (!known_ || reconnect_ != nullptr) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kReconnectUsec);
    reconnect_ = api->time_new(api, &when, &PulseBackend::on_reconnect, this);
  }

  void query_default_sink() {
    if (pa_operation* operation = pa_context_get_server_info(context_, &PulseBackend::on_server_info, this)) {
      pa_operation_unref(operation);
    }
  }

  static void on_state(pa_context* context, void* user) {
    auto* self = static_cast<PulseBackend*>(user);
    pa_threaded_mainloop_signal(self->loop_, 0);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        if (pa_operation* operation = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
          pa_operation_unref(operation);
        }
        self->query_default_sink();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->schedule_reconnect();
        break;
      default:
        break;
    }
  }

  static void on_subscription(pa_context*, pa_subscription_event_type_t event, uint32_t, void* user) {
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      static_cast<PulseBackend*>(user)->query_default_sink();
    }
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* self = static_cast<PulseBackend*>(user);
    if (info == nullptr) return;
    const std::string current = info->default_sink_name != nullptr ? info->default_sink_name : "";
    const bool first = !self->known_;
    self->known_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (first || current == self->default_sink_) {
      self->default_sink_ = current;
      return;
    }
    self->default_sink_ = current;
    if (self->changed_) self->changed_();
  }

  static void on_reconnect(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
    auto* self = static_cast<PulseBackend*>(user);
    api->time_free(event);
    self->reconnect_ = nullptr;
    self->connect();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  // Guarded by the loop lock.
  pa_context* context_ = nullptr;
  pa_time_event* reconnect_ = nullptr;
  std::function<void()> changed_;
  std::string default_sink_;
  bool known_ = false;
};

}  // namespace

std::unique_ptr<AudioTap> make_pulse_tap() { return std::make_unique<PulseTap>(); }

std::shared_ptr<AudioBackend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace kestro::native::audio
