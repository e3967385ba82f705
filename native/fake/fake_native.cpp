/*
 * Answers the native C functions from one process-wide state, which a test writes and reads
 * through the functions of kestro::native_fake. Setters store a value or queue an outcome; a
 * native call usually locks the same mutex, records what it was asked, takes the front outcome or
 * a default, and hands text back as a heap copy, except for the borrowed application identifier.
 * Blocked captures, cancels and audio deliveries share one condition variable, so a waiter
 * rechecks its own condition after waking. Audio has a life cycle: start stores the callbacks,
 * pump_audio and interrupt call them on the caller's thread, and stop waits until those calls have
 * returned.
 */
#include "native/fake/fake_native.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "base/core/thread_mutex.h"
#include "native/kestro_native.h"

namespace kestro::native_fake {

// 1x1 white, opaque, 8-bit RGBA.
const std::string kFakePng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\xf8\x0f\x04\x00"
    "\x09\xfb\x03\xfd\xfb\x5e\x6b\x2b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);

namespace {

constexpr char kCancelled[] = "Screen capture was cancelled";
constexpr char kDefaultIdentifier[] = KESTRO_APPLICATION_IDENTIFIER;

// The running capture as start stored it. pump_audio and interrupt copy it under the lock and call
// through the copy, so the count that matters for in_flight is the one in Fake::audio, not the
// copy's.
struct Audio {
  kestro_audio_callback callback = nullptr;
  kestro_audio_state_callback state = nullptr;
  void* context = nullptr;
  double sample_rate = 0;
  uint64_t generation = 0;
  int in_flight = 0;  // callbacks being delivered now
};

struct Fake {
  ThreadMutex mutex;
  std::condition_variable changed;

  std::deque<CaptureOutcome> captures KESTRO_GUARDED_BY(mutex);
  std::vector<CaptureCall> capture_calls KESTRO_GUARDED_BY(mutex);
  int cancels KESTRO_GUARDED_BY(mutex) = 0;
  int blocked_captures KESTRO_GUARDED_BY(mutex) = 0;
  // Grows by one with each cancel. A blocked capture waits for it to differ from the value it saw
  // on entry, so one cancel frees the captures blocked at that moment, and an earlier cancel does
  // not end a later capture.
  uint64_t cancel_generation KESTRO_GUARDED_BY(mutex) = 0;

  std::deque<RecognitionOutcome> recognitions KESTRO_GUARDED_BY(mutex);
  std::vector<RecognitionCall> recognition_calls KESTRO_GUARDED_BY(mutex);
  // An entry without a value scripts a success, so a test can place a success between two
  // failures.
  std::deque<std::optional<std::string>> warm_ups KESTRO_GUARDED_BY(mutex);
  std::vector<int> warm_up_levels KESTRO_GUARDED_BY(mutex);

  int priority_result KESTRO_GUARDED_BY(mutex) = 0;
  int priority_calls KESTRO_GUARDED_BY(mutex) = 0;

  std::map<std::string, std::string> pdfs KESTRO_GUARDED_BY(mutex);

  std::deque<std::string> audio_failures KESTRO_GUARDED_BY(mutex);
  double sample_rate KESTRO_GUARDED_BY(mutex) = kDefaultSampleRate;
  std::optional<Audio> audio KESTRO_GUARDED_BY(mutex);
  int audio_starts KESTRO_GUARDED_BY(mutex) = 0;
  int audio_stops KESTRO_GUARDED_BY(mutex) = 0;
  uint64_t host_time_ns KESTRO_GUARDED_BY(mutex) = 0;
  std::deque<std::optional<std::string>> audio_permissions KESTRO_GUARDED_BY(mutex);

  bool screen_permission KESTRO_GUARDED_BY(mutex) = true;
  int screen_request KESTRO_GUARDED_BY(mutex) = 1;
  std::optional<std::string> identifier KESTRO_GUARDED_BY(mutex) = std::string(kDefaultIdentifier);

  std::vector<bool> hidden_requests KESTRO_GUARDED_BY(mutex);
  int icon_restores KESTRO_GUARDED_BY(mutex) = 0;
  std::optional<std::string> light KESTRO_GUARDED_BY(mutex);
  bool icons_decode KESTRO_GUARDED_BY(mutex) = true;
};

// Allocated once and never deleted, so a thread or a static destructor that still calls in while
// the process exits finds a live mutex and state.
Fake& fake() {
  static auto* instance = new Fake();
  return *instance;
}

// The identifier handed out: borrowed, so it must outlive every caller's use.
const char* identifier_text(const std::optional<std::string>& identifier) {
  static ThreadMutex mutex;
  // Every distinct text ever handed out, never freed.
  static std::deque<std::string> handed_out KESTRO_GUARDED_BY(mutex);
  if (!identifier) return nullptr;
  ThreadLock lock(mutex);
  for (const std::string& text : handed_out) {
    if (text == *identifier) return text.c_str();
  }
  // A deque keeps its elements in place when it grows at the end, so pointers given out earlier
  // stay valid. Setting "a", "b" and "a" again stores two texts, and the third call returns the
  // first pointer.
  return handed_out.emplace_back(*identifier).c_str();
}

// Allocated by strdup, so the receiver owns the result and must free it. The copy ends at the
// first NUL in `text`.
char* copy(const std::string& text) { return strdup(text.c_str()); }

// True for an empty text as well. A NUL character also counts as blank, because strchr finds the
// terminator of its own list.
bool blank(const std::string& text) {
  for (const char c : text) {
    if (!std::strchr(" \t\n\r\f\v", c)) return false;
  }
  return true;
}

// Takes the oldest entry; the caller must hold the mutex that guards `queue`. For a queue of
// optionals the result is nested: the outer level says whether anything was scripted, the inner
// one is the scripted value.
template <class T>
std::optional<T> take(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

char* capture(const char* png_path, bool selection, bool interactive) {
  Fake& f = fake();
  ThreadLock lock(f.mutex);
  f.capture_calls.push_back({png_path ? png_path : "", selection, interactive});
  // The outcome is used up even if the call then fails for want of a path. Of its fields
  // wait_for_cancel is looked at first, then error, and png only when neither applies.
  const CaptureOutcome outcome = take(f.captures).value_or(CaptureOutcome{kFakePng, std::nullopt, false});
  if (outcome.wait_for_cancel) {
    // Read under the same lock as the wait below, so a cancel cannot slip in between unnoticed. If
    // it is 3 here, the cancel that makes it 4 ends the wait.
    const uint64_t seen = f.cancel_generation;
    ++f.blocked_captures;
    // Wakes wait_for_blocked_capture, which can look at the count once the wait below lets go of
    // the mutex.
    f.changed.notify_all();
    while (f.cancel_generation == seen) lock.wait(f.changed);
    --f.blocked_captures;
    return copy(kCancelled);
  }
  if (outcome.error) return copy(*outcome.error);
  // `outcome` is a local copy, so the file can be written without holding up other calls on the
  // mutex.
  lock.unlock();
  if (png_path == nullptr) return copy("The capture path is not valid UTF-8");
  std::ofstream out(png_path, std::ios::binary | std::ios::trunc);
  out << outcome.png;
  // Closing flushes what is still buffered, so the test after it also sees a write that fails only
  // at that point.
  out.close();
  if (!out) return copy("Could not write the capture");
  return nullptr;
}

}  // namespace

// Leaves cancel_generation alone, since only a change in it matters, and blocked_captures, which
// each blocked capture lowers itself on its way out. Identifier texts already handed out stay too,
// because callers may still hold their pointers.
void reset() {
  Fake& f = fake();
  ThreadLock lock(f.mutex);
  f.captures.clear();
  f.capture_calls.clear();
  f.cancels = 0;
  f.recognitions.clear();
  f.recognition_calls.clear();
  f.warm_ups.clear();
  f.warm_up_levels.clear();
  f.priority_result = 0;
  f.priority_calls = 0;
  f.pdfs.clear();
  f.audio_failures.clear();
  f.sample_rate = kDefaultSampleRate;
  f.audio.reset();
  f.audio_starts = 0;
  f.audio_stops = 0;
  f.host_time_ns = 0;
  f.audio_permissions.clear();
  f.screen_permission = true;
  f.screen_request = 1;
  f.identifier = std::string(kDefaultIdentifier);
  f.hidden_requests.clear();
  f.icon_restores = 0;
  f.light.reset();
  f.icons_decode = true;
}

void script_capture(CaptureOutcome outcome) {
  ThreadLock lock(fake().mutex);
  fake().captures.push_back(std::move(outcome));
}

std::vector<CaptureCall> capture_calls() {
  ThreadLock lock(fake().mutex);
  return fake().capture_calls;
}

int cancel_calls() {
  ThreadLock lock(fake().mutex);
  return fake().cancels;
}

bool wait_for_blocked_capture(uint64_t timeout_ms) {
  Fake& f = fake();
  ThreadLock lock(f.mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (f.blocked_captures == 0) {
    // The deadline is fixed before the loop, so wakes for other reasons do not prolong the wait.
    // On a time-out the count is read once more, in case a capture blocked just as the time ran
    // out.
    if (!lock.wait_until(f.changed, deadline)) return f.blocked_captures > 0;
  }
  return true;
}

void script_recognition(RecognitionOutcome outcome) {
  ThreadLock lock(fake().mutex);
  fake().recognitions.push_back(std::move(outcome));
}

std::vector<RecognitionCall> recognition_calls() {
  ThreadLock lock(fake().mutex);
  return fake().recognition_calls;
}

void script_warm_up(std::optional<std::string> error) {
  ThreadLock lock(fake().mutex);
  fake().warm_ups.push_back(std::move(error));
}

std::vector<int> warm_up_levels() {
  ThreadLock lock(fake().mutex);
  return fake().warm_up_levels;
}

void set_priority_result(int result) {
  ThreadLock lock(fake().mutex);
  fake().priority_result = result;
}

int priority_calls() {
  ThreadLock lock(fake().mutex);
  return fake().priority_calls;
}

// No value removes the path. An empty or blank text is stored, but the extraction answers NULL for
// it just as for a path never set.
void set_pdf_text(const std::string& path, std::optional<std::string> text) {
  ThreadLock lock(fake().mutex);
  if (text) {
    fake().pdfs[path] = std::move(*text);
  } else {
    fake().pdfs.erase(path);
  }
}

void script_audio_start_failure(std::string error) {
  ThreadLock lock(fake().mutex);
  fake().audio_failures.push_back(std::move(error));
}

void set_audio_sample_rate(double hz) {
  ThreadLock lock(fake().mutex);
  fake().sample_rate = hz;
}

bool audio_running() {
  ThreadLock lock(fake().mutex);
  return fake().audio.has_value();
}

int audio_starts() {
  ThreadLock lock(fake().mutex);
  return fake().audio_starts;
}

int audio_stops() {
  ThreadLock lock(fake().mutex);
  return fake().audio_stops;
}

bool pump_audio(const std::vector<std::vector<float>>& buffers, const std::vector<uint32_t>& channels,
                uint64_t host_time_ns) {
  Fake& f = fake();
  Audio audio;
  {
    ThreadLock lock(f.mutex);
    if (!f.audio) return false;
    // Raised in the same locked step that finds the capture running. From here
    // kestro_system_audio_stop waits, so the callback's context stays in use only while stop has
    // not returned.
    ++f.audio->in_flight;
    audio = *f.audio;
  }
  std::vector<float*> pointers;
  std::vector<uint32_t> counts;
  uint32_t frames = UINT32_MAX;
  for (size_t i = 0; i < buffers.size(); ++i) {
    pointers.push_back(const_cast<float*>(buffers[i].data()));
    const uint32_t count = i < channels.size() ? channels[i] : 0;
    counts.push_back(count);
    // Whole frames only: 7 samples in 2 channels hold 3 frames. A buffer with no channel count, or
    // a count of 0, holds none and so brings the whole cycle to 0.
    const auto held = count == 0 ? 0 : static_cast<uint32_t>(buffers[i].size() / count);
    // The shortest buffer decides: 960 samples in 2 channels hold 480 frames, 441 samples in 1
    // channel hold 441, and the callback is told 441.
    frames = std::min(frames, held);
  }
  // Without buffers the loop never lowers the starting maximum, which would otherwise be passed on
  // as a frame count.
  if (buffers.empty()) frames = 0;
  // The callback runs without the mutex, so it may use functions here that lock it. With 0 frames
  // it is not called, yet the result is still true because a capture is running.
  if (frames > 0) {
    audio.callback(pointers.data(), counts.data(), static_cast<uint32_t>(pointers.size()), frames, host_time_ns, 0,
                   audio.generation, audio.context, audio.sample_rate);
  }
  {
    ThreadLock lock(f.mutex);
    if (f.audio) --f.audio->in_flight;
  }
  // Lets a stop that is waiting for in_flight to reach 0 look again.
  f.changed.notify_all();
  return true;
}

std::optional<double> interrupt(const char* message, bool interrupted, bool long_window) {
  Fake& f = fake();
  Audio audio;
  {
    ThreadLock lock(f.mutex);
    if (!f.audio) return std::nullopt;
    ++f.audio->in_flight;
    audio = *f.audio;
  }
  // Called unlocked and counted in in_flight, as in pump_audio, so a stop also waits for the state
  // callback to return.
  const double answer = audio.state(message, interrupted, long_window, audio.context);
  {
    ThreadLock lock(f.mutex);
    if (f.audio) --f.audio->in_flight;
  }
  f.changed.notify_all();
  return answer;
}

// Does nothing when no capture runs. A cycle already being delivered keeps the generation it
// copied; after a start at 1, the next cycle carries 2.
void reopen_audio() {
  ThreadLock lock(fake().mutex);
  if (fake().audio) ++fake().audio->generation;
}

// 0 means that no capture is running, as a started one begins at 1.
uint64_t audio_generation() {
  ThreadLock lock(fake().mutex);
  return fake().audio ? fake().audio->generation : 0;
}

void set_host_time_ns(uint64_t ns) {
  ThreadLock lock(fake().mutex);
  fake().host_time_ns = ns;
}

void script_audio_permission(std::optional<std::string> error) {
  ThreadLock lock(fake().mutex);
  fake().audio_permissions.push_back(std::move(error));
}

void set_screen_permission(bool granted) {
  ThreadLock lock(fake().mutex);
  fake().screen_permission = granted;
}

void set_screen_permission_request(int status) {
  ThreadLock lock(fake().mutex);
  fake().screen_request = status;
}

void set_application_identifier(std::optional<std::string> identifier) {
  ThreadLock lock(fake().mutex);
  fake().identifier = std::move(identifier);
}

std::vector<bool> hidden_from_taskbar_requests() {
  ThreadLock lock(fake().mutex);
  return fake().hidden_requests;
}

int icon_restores() {
  ThreadLock lock(fake().mutex);
  return fake().icon_restores;
}

std::optional<std::string> kept_light_icon() {
  ThreadLock lock(fake().mutex);
  return fake().light;
}

void set_icons_decode(bool decode) {
  ThreadLock lock(fake().mutex);
  fake().icons_decode = decode;
}

}  // namespace kestro::native_fake

using kestro::ThreadLock;
using kestro::native_fake::fake;

extern "C" char* kestro_capture_screen_excluding_self(const char* png_path, bool interactive) {
  return kestro::native_fake::capture(png_path, false, interactive);
}

extern "C" char* kestro_capture_selection_excluding_self(const char* png_path) {
  return kestro::native_fake::capture(png_path, true, false);
}

extern "C" void kestro_cancel_interactive_capture(void) {
  auto& f = fake();
  {
    ThreadLock lock(f.mutex);
    // `cancels` is the record a test reads and reset() clears; the generation beside it is what
    // releases the blocked captures.
    ++f.cancels;
    ++f.cancel_generation;
  }
  f.changed.notify_all();
}

extern "C" char* kestro_recognize_text_layout_with_level(const char* image_path, bool fast, char** out_error,
                                                          double timeout_seconds) {
  return kestro_recognize_text_layout_with_stop(image_path, fast, out_error, timeout_seconds, nullptr, nullptr);
}

extern "C" char* kestro_recognize_text_layout_with_stop(const char* image_path, bool fast, char** out_error,
                                                        double timeout_seconds, kestro_recognition_stop stop,
                                                        void* stop_context) {
  // Without a place for the error the call ends here, unrecorded and with no scripted outcome used
  // up.
  if (out_error == nullptr) return nullptr;
  *out_error = nullptr;
  // Asked before the lock is taken, so the caller's function does not run under the fake's mutex.
  const bool stopped = stop != nullptr && stop(stop_context);
  auto& f = fake();
  ThreadLock lock(f.mutex);
  f.recognition_calls.push_back({image_path ? image_path : "", fast, timeout_seconds, stopped});
  const auto outcome = kestro::native_fake::take(f.recognitions)
                           .value_or(kestro::native_fake::RecognitionOutcome{std::string("[]"), std::nullopt});
  // Error and JSON are independent: an outcome with both sets the error and returns the JSON, and
  // one with neither returns NULL without an error.
  if (outcome.error) *out_error = kestro::native_fake::copy(*outcome.error);
  return outcome.json ? kestro::native_fake::copy(*outcome.json) : nullptr;
}

extern "C" char* kestro_warm_up_text_recognition_with_level(int level) {
  auto& f = fake();
  ThreadLock lock(f.mutex);
  f.warm_up_levels.push_back(level == 0 ? 0 : 1);
  // An empty queue and a scripted entry without a value both end up as no error, but the latter
  // uses up its place in the queue.
  const auto error = kestro::native_fake::take(f.warm_ups).value_or(std::nullopt);
  return error ? kestro::native_fake::copy(*error) : nullptr;
}

extern "C" char* kestro_warm_up_text_recognition(void) { return kestro_warm_up_text_recognition_with_level(0); }

extern "C" int kestro_lower_current_thread_priority(void) {
  auto& f = fake();
  ThreadLock lock(f.mutex);
  ++f.priority_calls;
  return f.priority_result;
}

extern "C" char* kestro_extract_pdf_text_with_limits(const char* pdf_path, size_t, size_t, bool probe) {
  if (pdf_path == nullptr) return nullptr;
  auto& f = fake();
  ThreadLock lock(f.mutex);
  const auto found = f.pdfs.find(pdf_path);
  if (found == f.pdfs.end() || kestro::native_fake::blank(found->second)) return nullptr;
  // The probe gets a fixed marker instead of the content, as its caller needs only to know that
  // the result is not NULL.
  return kestro::native_fake::copy(probe ? std::string("text") : found->second);
}

extern "C" char* kestro_extract_pdf_text(const char* pdf_path) {
  return kestro_extract_pdf_text_with_limits(pdf_path, 512, 4'194'304, false);
}

extern "C" bool kestro_extract_pdf_text_pieces(const char* pdf_path, kestro_pdf_text_sink sink, void* context) {
  char* text = kestro_extract_pdf_text(pdf_path);
  // The text is freed right after this call, so the sink must copy whatever it wants to keep.
  if (text == nullptr) return false;
  // The scripted text in one piece.
  if (sink != nullptr) sink(context, text, std::strlen(text));
  kestro_free_string(text);
  return true;
}

extern "C" bool kestro_pdf_has_text(const char* pdf_path) {
  char* marker = kestro_extract_pdf_text_with_limits(pdf_path, 512, 0, true);
  kestro_free_string(marker);
  return marker != nullptr;
}

extern "C" void* kestro_system_audio_start(kestro_audio_callback audio, kestro_audio_state_callback state,
                                           void* context, double* out_sample_rate, char** out_error) {
  if (audio == nullptr || state == nullptr || out_sample_rate == nullptr || out_error == nullptr) return nullptr;
  *out_error = nullptr;
  auto& f = fake();
  ThreadLock lock(f.mutex);
  // Checked before the test for a running capture, so a scripted failure is used up by the next
  // start even while one runs.
  if (auto failure = kestro::native_fake::take(f.audio_failures)) {
    *out_error = kestro::native_fake::copy(*failure);
    return nullptr;
  }
  if (f.audio) {
    *out_error = kestro::native_fake::copy("The fake backend runs one audio capture at a time");
    return nullptr;
  }
  ++f.audio_starts;
  // Takes the sample rate as it is now; a later set_audio_sample_rate affects the next start only.
  // Generation begins at 1 with no callback in flight.
  f.audio = kestro::native_fake::Audio{audio, state, context, f.sample_rate, 1, 0};
  *out_sample_rate = f.sample_rate;
  // The handle is only compared; the fake runs one capture at a time.
  return &f.audio;
}

// Must not be called from inside an audio or state callback: that callback is itself counted in
// in_flight, so the wait would never end.
extern "C" void kestro_system_audio_stop(void* handle) {
  if (handle == nullptr) return;
  auto& f = fake();
  ThreadLock lock(f.mutex);
  if (!f.audio || handle != &f.audio) return;
  // No callback may be running once this returns.
  while (f.audio && f.audio->in_flight != 0) lock.wait(f.changed);
  // The wait gives up the mutex, so another stop may have finished first; only the one that clears
  // the capture is counted.
  if (!f.audio) return;
  f.audio.reset();
  ++f.audio_stops;
}

extern "C" uint64_t kestro_audio_host_time_ns(void) {
  ThreadLock lock(fake().mutex);
  return fake().host_time_ns;
}

extern "C" bool kestro_request_system_audio_permission(char** out_error) {
  if (out_error != nullptr) *out_error = nullptr;
  auto& f = fake();
  ThreadLock lock(f.mutex);
  const auto error = kestro::native_fake::take(f.audio_permissions).value_or(std::nullopt);
  if (!error) return true;
  if (out_error != nullptr) *out_error = kestro::native_fake::copy(*error);
  return false;
}

extern "C" bool kestro_screen_permission(void) {
  ThreadLock lock(fake().mutex);
  return fake().screen_permission;
}

extern "C" int kestro_request_screen_permission_status(void) {
  ThreadLock lock(fake().mutex);
  // A granted permission answers 1 whatever was scripted. Otherwise the scripted status is
  // returned, and the permission itself stays as it was.
  return fake().screen_permission ? 1 : fake().screen_request;
}

extern "C" void kestro_set_hidden_from_taskbar(bool hidden) {
  ThreadLock lock(fake().mutex);
  fake().hidden_requests.push_back(hidden);
}

extern "C" bool kestro_set_taskbar_icon(const unsigned char* light_png, size_t light_len,
                                        const unsigned char* dark_png, size_t dark_len) {
  auto& f = fake();
  ThreadLock lock(f.mutex);
  // Only the first accepted call looks at its arguments and at icons_decode. Once a light image is
  // kept, later calls succeed and count as restores even with null images.
  if (!f.light) {
    if (!f.icons_decode || light_png == nullptr || dark_png == nullptr || light_len == 0 || dark_len == 0) return false;
    f.light = std::string(reinterpret_cast<const char*>(light_png), light_len);
  }
  ++f.icon_restores;
  return true;
}

extern "C" const char* kestro_application_identifier(void) {
  // Copied out first so that the fake's mutex is released before identifier_text locks its own;
  // the two are never held together.
  std::optional<std::string> identifier;
  {
    ThreadLock lock(fake().mutex);
    identifier = fake().identifier;
  }
  return kestro::native_fake::identifier_text(identifier);
}
