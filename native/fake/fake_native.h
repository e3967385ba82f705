// The scripted native backend: every function of native/kestro_native.h, answering from a script
// that a test writes and recording what it was asked, with no display, recognizer, PDF library or
// audio server. Link kestro_native_fake instead of the real kestro_native (it defines the same
// functions).
//
// Every function here is thread-safe. Scripts are queues: each call takes the next outcome, and a
// call with nothing scripted takes the default given with each function below. reset() returns to
// the defaults and forgets every record; it must not run while a native call is in progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::native_fake {

void reset();

// ---- Captures (kestro_capture_screen_excluding_self, kestro_capture_selection_excluding_self)

struct CaptureOutcome {
  // The bytes written to the PNG path on success.
  std::string png;
  // The error text returned instead (nothing is written).
  std::optional<std::string> error;
  // The call blocks until kestro_cancel_interactive_capture, then returns "Screen capture was
  // cancelled" (as an open chooser or overlay would).
  bool wait_for_cancel = false;
};
// Default: a success writing kFakePng.
void script_capture(CaptureOutcome outcome);

struct CaptureCall {
  std::string png_path;
  bool selection = false;    // kestro_capture_selection_excluding_self
  bool interactive = false;  // the argument of kestro_capture_screen_excluding_self
};
std::vector<CaptureCall> capture_calls();
int cancel_calls();
// Waits until a capture blocks in wait_for_cancel (or `timeout_ms` passes); true when one does.
bool wait_for_blocked_capture(uint64_t timeout_ms);

// A tiny valid PNG (1x1, white).
extern const std::string kFakePng;

// ---- Text recognition

struct RecognitionOutcome {
  std::optional<std::string> json;
  std::optional<std::string> error;
};
// Default: the JSON "[]".
void script_recognition(RecognitionOutcome outcome);

// The stop is asked once, as the call begins; the scripted outcome is answered either way.
struct RecognitionCall {
  std::string image_path;
  bool fast = false;
  double timeout_seconds = 0;
  bool stopped = false;  // whether the caller's stop was raised then
};
std::vector<RecognitionCall> recognition_calls();

// Default: success (no error).
void script_warm_up(std::optional<std::string> error);
// The level of each warm-up: 0 accurate, 1 fast (kestro_warm_up_text_recognition is level 0).
std::vector<int> warm_up_levels();

// ---- Thread priority: the result of kestro_lower_current_thread_priority (default 0) and the
// number of calls.
void set_priority_result(int result);
int priority_calls();

// ---- PDF text: what the extraction answers for `path` (NULL for a path never set); the probe and
// kestro_pdf_has_text answer whether it has a character other than white space;
// kestro_extract_pdf_text_pieces hands it over in one piece. The page and byte limits are not
// applied.
void set_pdf_text(const std::string& path, std::optional<std::string> text);

// ---- System audio

// Default: the start succeeds at kDefaultSampleRate.
inline constexpr double kDefaultSampleRate = 48'000.0;
void script_audio_start_failure(std::string error);
void set_audio_sample_rate(double hz);
// Whether a capture is running (started and not stopped), and how many were started and stopped.
bool audio_running();
int audio_starts();
int audio_stops();
// Delivers one cycle to the running capture's audio callback, on the calling thread, with its
// current generation: `buffers[i]` holds interleaved samples with `channels[i]` channels and the
// frame count is the smallest that all hold. False when no capture is running.
bool pump_audio(const std::vector<std::vector<float>>& buffers, const std::vector<uint32_t>& channels,
                uint64_t host_time_ns);
// Calls the running capture's state callback on the calling thread and returns its answer;
// nothing when no capture is running.
std::optional<double> interrupt(const char* message, bool interrupted, bool long_window);
// A recovery reopened the capture: later cycles carry the next generation (the first is 1).
void reopen_audio();
uint64_t audio_generation();
// kestro_audio_host_time_ns answers this (default 0).
void set_host_time_ns(uint64_t ns);
// Default: granted.
void script_audio_permission(std::optional<std::string> error);

// ---- Permissions and identity

void set_screen_permission(bool granted);               // default true
void set_screen_permission_request(int status);         // default 1
void set_application_identifier(std::optional<std::string>);  // default: the build's identifier

// ---- Taskbar: the hidden states asked for in order, the icons applied, and whether icons decode. The
// fake does not check the calling thread.

std::vector<bool> hidden_from_taskbar_requests();
// Each successful kestro_set_taskbar_icon; the first images are kept as the real backend does.
int icon_restores();
std::optional<std::string> kept_light_icon();
// Whether restore succeeds (images "decode"); default true. Empty images never decode.
void set_icons_decode(bool decode);

}  // namespace kestro::native_fake
