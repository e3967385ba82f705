/* The native layer: C-callable functions the application core uses for what only the system can
 * do (screen capture, text recognition, PDF text, system audio, permissions, the taskbar policy).
 * Usable from C11 and C++; no function throws.
 *
 * Strings passed in are UTF-8, NUL-terminated and borrowed for the duration of the call. Every
 * string passed out is a fresh copy from the C allocator that the caller owns and releases exactly
 * once: with kestro_free_string for capture, selection, text recognition, warm-up and PDF results
 * and errors; with kestro_system_audio_free_error for the error texts of the audio start and the
 * audio permission request. The one exception is kestro_application_identifier, whose result is
 * borrowed and never freed.
 *
 * Blocking functions (capture, selection, recognition, PDF, the permission requests, the audio
 * start) must be called from a worker thread, never from the main (GTK) thread. Two backends
 * implement this header: the real one (kestro_native) and a scripted fake for tests
 * (kestro_native_fake, see native/fake/fake_native.h). */
#ifndef KESTRO_NATIVE_H
#define KESTRO_NATIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Audio callbacks */

/* Receives one cycle of system audio: `buffers[i]` holds `frame_count` frames of interleaved
 * 32-bit float samples with `channel_counts[i]` channels, for i below `buffer_count`.
 * `host_time_ns` is the time of the first frame on the kestro_audio_host_time_ns clock; `source`
 * is always 0 (system audio); `generation` counts the opens of the capture (the first is 1);
 * `context` is the one given to kestro_system_audio_start; `sample_rate` is in hertz. The arrays
 * and the samples are valid only during the call. Runs on the capture's audio thread, one call at
 * a time. */
typedef void (*kestro_audio_callback)(float** buffers, uint32_t* channel_counts, uint32_t buffer_count,
                                      uint32_t frame_count, uint64_t host_time_ns, int32_t source,
                                      uint64_t generation, void* context, double sample_rate);

/* Told about interruptions and recoveries of a running capture, on its control thread:
 *   (NULL, true, false)       the system is about to sleep; the capture is closed;
 *   (NULL, true, long_window) a recovery series begins (long_window true after a wake);
 *   (NULL, false, false)      a recovery attempt succeeded;
 *   (message, true, false)    a recovery attempt failed: the return value is the number of
 *                             seconds to wait before the next attempt, a negative value gives up.
 * The return value is ignored for the other calls. */
typedef double (*kestro_audio_state_callback)(const char* message, bool interrupted, bool long_window,
                                              void* context);

/* ---- Completion waits (used inside the native layer) */

/* The completion handed to a started operation: call it exactly once, from any thread, with the
 * operation's result, passing back the `completion_state` received with it. It may come after the
 * waiter has given up; it then changes nothing visible. */
typedef void (*kestro_completion)(void* completion_state, int result);

/* Starts an operation that will report its result through `complete(completion_state, result)`.
 * `context` is the one given to kestro_await_completion. */
typedef void (*kestro_completion_start)(void* context, kestro_completion complete, void* completion_state);

/* ---- Screen capture (the display under the pointer, or chosen), without our own windows */

/* Writes a PNG of one display to `png_path`, leaving this application's windows out. NULL on
 * success, else an error text ("SCREEN_PERMISSION_DENIED", "CAPTURE_TIMED_OUT", "Screen capture
 * was cancelled", or a sentence). */
char* kestro_capture_screen_excluding_self(const char* png_path, bool interactive);

/* Shows the region-selection overlay on every monitor and writes the dragged rectangle as a PNG.
 * NULL on success, else an error text as above. */
char* kestro_capture_selection_excluding_self(const char* png_path);

/* Any thread. Closes an open display chooser or selection overlay; its capture ends as cancelled. */
void kestro_cancel_interactive_capture(void);

/* ---- Text recognition */

/* Recognizes the text of the image at `image_path`: a JSON array of blocks {"text", "confidence",
 * "box": [x, y, width, height]} (normalized, origin at the bottom left: y counts up from the
 * bottom edge, not down from the top as X11 and Tesseract count), or NULL with an error text
 * in `*out_error` (which is set to NULL first and must not be NULL). `fast` selects the cheaper
 * level. The recognition is cut off after `timeout_seconds`, with an error containing "timed out". An
 * image that cannot be read or decoded fails with an error containing "image reader". */
char* kestro_recognize_text_layout_with_level(const char* image_path, bool fast, char** out_error,
                                              double timeout_seconds);

/* Asked while a recognition runs, from any of its threads: whether its caller has abandoned it.
 * Answers true from then on; must be cheap and must not block. */
typedef bool (*kestro_recognition_stop)(void* context);

/* As above, and abandoned like a passed time-out (the same error containing "timed out") once
 * `stop(stop_context)` answers true: it is asked before each strip and between the lines the
 * recognizer reads, and the call returns at the next such question. A NULL `stop` never stops. */
char* kestro_recognize_text_layout_with_stop(const char* image_path, bool fast, char** out_error,
                                             double timeout_seconds, kestro_recognition_stop stop,
                                             void* stop_context);

/* Runs one accurate-level recognition over a sample image. NULL on success, else an error text. */
char* kestro_warm_up_text_recognition(void);

/* As above at a level: 0 accurate, any other value fast. */
char* kestro_warm_up_text_recognition_with_level(int level);

/* Lowers the calling thread to background priority: a scheduling niceness of at least 10 for
 * this thread only (a thread already nicer keeps its value). Returns 0 on success, otherwise the
 * system's error number. */
int kestro_lower_current_thread_priority(void);

/* ---- PDF text */

/* The text of the first 512 pages, at most 4,194,304 bytes including a truncation note, pages
 * with text separated by a blank line; NULL when the file cannot be opened as a PDF (an encrypted
 * one included) or has no page with text. */
char* kestro_extract_pdf_text(const char* pdf_path);

/* The same with the limits given. With `probe`, a short non-empty marker as soon as one page has
 * text, else NULL; `max_bytes` is then not used. */
char* kestro_extract_pdf_text_with_limits(const char* pdf_path, size_t max_pages, size_t max_bytes, bool probe);

/* Whether one of the first 512 pages has text other than white space. */
bool kestro_pdf_has_text(const char* pdf_path);

/* Receives a piece of a PDF's text: `length` bytes of UTF-8 at `text`, not NUL-terminated and
 * borrowed for the call. */
typedef void (*kestro_pdf_text_sink)(void* context, const char* text, size_t length);

/* kestro_extract_pdf_text handing its text to `sink` as it is read instead of returning it: the
 * text of each page with text (after the blank line that separates it from the page before), then
 * the truncation note when a limit cut the text. Joined, the pieces are kestro_extract_pdf_text's
 * result. Returns whether any text was handed over (false where kestro_extract_pdf_text gives
 * NULL). */
bool kestro_extract_pdf_text_pieces(const char* pdf_path, kestro_pdf_text_sink sink, void* context);

/* Releases a string returned by the capture, selection, recognition, warm-up or PDF functions.
 * NULL is ignored. */
void kestro_free_string(char* text);

/* ---- System audio */

/* Starts capturing what the computer plays. On success returns an owned handle (release it with
 * kestro_system_audio_stop) and writes the sample rate in hertz to `*out_sample_rate`; on failure
 * returns NULL with an error text in `*out_error` (free it with kestro_system_audio_free_error).
 * `*out_error` is set to NULL first. Returns NULL and writes nothing when `audio`, `state`,
 * `out_sample_rate` or `out_error` is NULL; `context` may be NULL. */
void* kestro_system_audio_start(kestro_audio_callback audio, kestro_audio_state_callback state, void* context,
                                double* out_sample_rate, char** out_error);

/* Stops the capture and releases the handle; NULL is ignored. When it returns no callback is
 * running and none will follow. */
void kestro_system_audio_stop(void* handle);

/* Releases an error text of kestro_system_audio_start or kestro_request_system_audio_permission.
 * NULL is ignored. */
void kestro_system_audio_free_error(char* text);

/* The audio clock in nanoseconds (it keeps counting while the system sleeps). Any thread. */
uint64_t kestro_audio_host_time_ns(void);

/* Whether system audio can be captured: true, or false with an error text in `*out_error` (set to
 * NULL first; free it with kestro_system_audio_free_error). */
bool kestro_request_system_audio_permission(char** out_error);

/* ---- Permissions and identity */

/* Whether the screen can be captured: true when the X display opens. Never prompts; any thread. */
bool kestro_screen_permission(void);

/* 1 when the screen can be captured, 0 when it cannot (no display), -1 when no answer came in
 * time. Blocks for up to 15 s; never on the main thread. */
int kestro_request_screen_permission_status(void);

/* Calls `start(context, complete, completion_state)` and waits up to `timeout_ms` milliseconds for
 * the completion: returns the result it was given, or -1 on time-out. A late completion changes
 * nothing; what it writes to stays valid until it has run. */
int kestro_await_completion(kestro_completion_start start, void* context, uint64_t timeout_ms);

/* ---- Taskbar policy and window icon (main thread only; a call elsewhere stops the program) */

/* True (stealth mode) keeps the application's windows off the taskbar and the pager; false lists
 * them. */
void kestro_set_hidden_from_taskbar(bool hidden);

/* Gives the windows the light or dark icon for the current appearance (and keeps following it).
 * Both PNGs are decoded on the first successful call; false, and nothing kept, when either does
 * not decode. Later calls use the kept images. */
bool kestro_set_taskbar_icon(const unsigned char* light_png, size_t light_len, const unsigned char* dark_png,
                             size_t dark_len);

/* The application identifier (borrowed, never freed), or NULL when the process has none. */
const char* kestro_application_identifier(void);

#ifdef __cplusplus
}
#endif

#endif
