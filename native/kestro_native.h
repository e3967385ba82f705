/* The native layer: C-callable functions the application core uses for what only the system can
 * do. Each returns plain values; none throws. */
#ifndef KESTRO_NATIVE_H
#define KESTRO_NATIVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Lowers the calling thread to the background "utility" class: on Linux, a scheduling niceness
 * of at least 10 for this thread only (a thread already nicer keeps its value). Returns 0 on
 * success, otherwise the system's error number. */
int kestro_use_utility_qos_for_current_thread(void);

#ifdef __cplusplus
}
#endif

#endif
