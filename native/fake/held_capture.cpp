/*
 * Implements native functions for tests that need a recognition to stay in progress: it blocks
 * until release_recognitions() or until its caller's stop is raised. One shared state holds the
 * gate, the counts of recognitions begun and ended, and the paths of captures. The gate starts
 * closed, opens with release_recognitions() and stays open until hold_recognitions() closes it
 * again. Captures do not block: they write a tiny PNG at once and list its path.
 */
#include "native/fake/held_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/core/thread_mutex.h"
#include "native/kestro_native.h"

namespace kestro::native_fake::held {
namespace {

// 1x1 white, opaque, 8-bit RGBA.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\xf8\x0f\x04\x00"
    "\x09\xfb\x03\xfd\xfb\x5e\x6b\x2b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);

// How often a held recognition asks its caller's stop.
constexpr std::chrono::milliseconds kStopQuestionPeriod{10};

struct State {
  ThreadMutex mutex;
  std::condition_variable changed;
  bool released KESTRO_GUARDED_BY(mutex) = false;
  int begun KESTRO_GUARDED_BY(mutex) = 0;
  int ended KESTRO_GUARDED_BY(mutex) = 0;
  std::vector<std::string> paths KESTRO_GUARDED_BY(mutex);
};

State& state() {
  static State instance;
  return instance;
}

// The receiver owns the result and frees it. It is NULL when the allocation fails; the extra byte
// copied is the terminator.
char* copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

char* write_png(const char* png_path) {
  if (png_path == nullptr) return copy("No path for the capture");
  {
    std::ofstream out(png_path, std::ios::binary | std::ios::trunc);
    out << kPng;
    if (!out) return copy("Could not write the capture");
  }
  // The file is closed at the end of the block above, before its path is listed, so whoever reads
  // the path from captured_paths() does not meet a stream still open here.
  State& s = state();
  ThreadLock lock(s.mutex);
  s.paths.emplace_back(png_path);
  return nullptr;
}

}  // namespace

// Call it between recognitions: one still held across it would later raise `ended` without being
// in the new `begun`. It also forgets the captured paths.
void hold_recognitions() {
  State& s = state();
  ThreadLock lock(s.mutex);
  s.released = false;
  s.begun = 0;
  s.ended = 0;
  s.paths.clear();
}

void release_recognitions() {
  State& s = state();
  {
    ThreadLock lock(s.mutex);
    s.released = true;
  }
  // Wakes all the held recognitions, since one release is meant for every one of them.
  s.changed.notify_all();
}

int recognitions_begun() {
  State& s = state();
  ThreadLock lock(s.mutex);
  return s.begun;
}

int recognitions_ended() {
  State& s = state();
  ThreadLock lock(s.mutex);
  return s.ended;
}

std::vector<std::string> captured_paths() {
  State& s = state();
  ThreadLock lock(s.mutex);
  return s.paths;
}

}  // namespace kestro::native_fake::held

namespace held = kestro::native_fake::held;
using kestro::ThreadLock;

extern "C" bool kestro_screen_permission(void) { return true; }

extern "C" int kestro_request_screen_permission_status(void) { return 1; }

extern "C" const char* kestro_application_identifier(void) { return KESTRO_APPLICATION_IDENTIFIER; }

// The interactive flag is ignored and the call returns at once, so there is never an open capture
// for a cancel to end.
extern "C" char* kestro_capture_screen_excluding_self(const char* png_path, bool) { return held::write_png(png_path); }

extern "C" char* kestro_capture_selection_excluding_self(const char* png_path) { return held::write_png(png_path); }

extern "C" void kestro_cancel_interactive_capture(void) {}

// The taskbar policy is not watched here: its calls succeed and change nothing.
extern "C" void kestro_set_hidden_from_taskbar(bool) {}

extern "C" bool kestro_set_taskbar_icon(const unsigned char* light_png, size_t light_len, const unsigned char* dark_png,
                                        size_t dark_len) {
  return light_png != nullptr && dark_png != nullptr && light_len > 0 && dark_len > 0;
}

extern "C" char* kestro_recognize_text_layout_with_level(const char* image_path, bool fast, char** out_error,
                                                         double timeout_seconds) {
  // With no stop to ask, only release_recognitions() ends this call; the time-out is not measured.
  return kestro_recognize_text_layout_with_stop(image_path, fast, out_error, timeout_seconds, nullptr, nullptr);
}

// Holds until released, or until the caller's stop is raised: the stop is asked every
// kStopQuestionPeriod, as the real recognizer asks it between lines, and a raised one ends the
// recognition with the real one's time-out text.
extern "C" char* kestro_recognize_text_layout_with_stop(const char* image_path, bool, char** out_error,
                                                        double timeout_seconds, kestro_recognition_stop stop,
                                                        void* stop_context) {
  if (out_error == nullptr) return nullptr;
  *out_error = nullptr;
  held::State& s = held::state();
  bool stopped = false;
  {
    ThreadLock lock(s.mutex);
    // Counted before the wait, so recognitions_begun() already includes a recognition that is
    // being held.
    ++s.begun;
    s.changed.notify_all();
    while (!s.released && !stopped) {
      lock.wait_for(s.changed, held::kStopQuestionPeriod);
      // Also asked after the wake that a release causes, so a stop raised by then wins over the
      // release. If the gate was open from the start, the loop is skipped and the stop is not
      // asked at all.
      stopped = stop != nullptr && stop(stop_context);
    }
    // Counted for both endings and before the result is built, so `ended` says that the hold is
    // over, not that the caller has its answer.
    ++s.ended;
  }
  s.changed.notify_all();
  if (stopped) {
    char text[128];
    // The seconds are only printed, rounded to a whole number: 30.0 gives "Text recognition timed
    // out after 30 s".
    std::snprintf(text, sizeof text, "Text recognition timed out after %.0f s", timeout_seconds);
    *out_error = held::copy(text);
    return nullptr;
  }
  // A call without a path is held and counted like the others, then returns NULL with no error
  // text.
  if (image_path == nullptr) return nullptr;
  return held::copy(R"([{"text":"What is 2+2?","confidence":0.9,"box":[0.1,0.8,0.3,0.1]}])");
}

// NULL means success. Warm-ups are neither held nor counted, so the counts stand for recognitions
// alone.
extern "C" char* kestro_warm_up_text_recognition_with_level(int) { return nullptr; }

extern "C" char* kestro_warm_up_text_recognition(void) { return nullptr; }

extern "C" int kestro_lower_current_thread_priority(void) { return 0; }
