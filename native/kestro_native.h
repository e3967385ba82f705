/* The native layer: C-callable functions the application core uses for what only the system can
 * do. Each returns plain values; none throws. */
#ifndef KESTRO_NATIVE_H
#define KESTRO_NATIVE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lowers the calling thread to the background "utility" class: on Linux, a scheduling niceness
 * of at least 10 for this thread only (a thread already nicer keeps its value). Returns 0 on
 * success, otherwise the system's error number. */
int kestro_use_utility_qos_for_current_thread(void);

/* System audio: what the computer plays, recorded from the default output's monitor.
 *
 * The audio callback gets one pointer per buffer of interleaved 32-bit float samples, the channel
 * count of each buffer, the number of buffers, the number of frames to read from every buffer, the
 * time of the first frame in nanoseconds on the clock of kestro_audio_host_time_ns, the source
 * (always 0), the generation of the capture that produced the audio, the caller's context and the
 * sample rate in hertz. Arrays and samples are valid only during the call. It runs on the audio
 * thread, one call at a time. */
typedef void (*kestro_system_audio_callback)(float** buffers, uint32_t* channel_counts,
                                             uint32_t buffer_count, uint32_t frame_count,
                                             uint64_t host_time_ns, int32_t source,
                                             uint64_t generation, void* context,
                                             double sample_rate);

/* The state callback reports interruptions and recoveries on the audio control thread:
 *   (NULL, true, false)          the system is about to sleep; audio is closed;
 *   (NULL, true, long_window)    a recovery series begins (long_window after a wake);
 *   (NULL, false, false)         a recovery attempt succeeded;
 *   (message, true, false)       a recovery attempt failed: the result is the number of seconds to
 *                                wait before the next attempt, and a negative result gives up.
 * Only the result of a failed attempt is used. */
typedef double (*kestro_system_audio_state_callback)(const char* message, bool interrupted,
                                                     bool long_window, void* context);

/* Starts system audio. Returns the capture handle and writes the sample rate, or returns NULL and
 * writes an error text (free it with kestro_system_audio_free_error). Returns NULL and writes
 * nothing when a callback or an out-parameter is NULL; the context may be NULL. Blocks. */
void* kestro_system_audio_start(kestro_system_audio_callback callback,
                                kestro_system_audio_state_callback state_callback, void* context,
                                double* out_sample_rate, char** out_error);

/* Stops the capture and releases the handle; NULL is ignored. When it returns no callback is
 * running and none will follow. Must not be called from inside a callback. */
void kestro_system_audio_stop(void* handle);

/* Frees an error text of the audio functions; NULL is ignored. */
void kestro_system_audio_free_error(char* error);

/* The current host time in nanoseconds (CLOCK_BOOTTIME: it keeps counting while the system
 * sleeps). Any thread. */
uint64_t kestro_audio_host_time_ns(void);

/* Checks that system audio can be recorded by starting and at once stopping a capture. Returns
 * true, or false with an error text in *out_error (set to NULL first; free it with
 * kestro_system_audio_free_error). */
bool kestro_request_system_audio_permission(char** out_error);

#ifdef __cplusplus
}
#endif

#endif
