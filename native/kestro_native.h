/* The native layer: C-callable functions the application core uses for what only the system can
 * do. Each returns plain values; none throws. */
#ifndef KESTRO_NATIVE_H
#define KESTRO_NATIVE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a string returned by the native layer (a result or an error text). Accepts NULL. */
void kestro_free_string(char* text);

/* Recognizes the text lines on the image at `image_path` within `timeout_seconds` (counted from
 * the start of the call, image loading included). `fast` picks the quicker, less thorough level.
 * Returns compact JSON, an array of {"text","confidence","box":[x,y,w,h]} with the box in
 * fractions of the image and its origin at the bottom left; or NULL with an error text in
 * `*out_error` (set to NULL first; must not be NULL). Both are freed with kestro_free_string. */
char* kestro_recognize_text_layout_with_level(const char* image_path, bool fast, char** out_error,
                                              double timeout_seconds);

/* Runs one accurate recognition over a rendered sample, so that later calls find the recognizer's
 * data loaded. NULL on success, else an error text (free with kestro_free_string). */
char* kestro_warm_up_text_recognition(void);

/* As above at a chosen level: 0 accurate, any other value fast. */
char* kestro_warm_up_text_recognition_with_level(int level);

/* Lowers the calling thread to the background "utility" class: on Linux, a scheduling niceness
 * of at least 10 for this thread only (a thread already nicer keeps its value). Returns 0 on
 * success, otherwise the system's error number. */
int kestro_use_utility_qos_for_current_thread(void);

#ifdef __cplusplus
}
#endif

#endif
