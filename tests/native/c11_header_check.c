/* The native header compiled as strict C11: every declaration, both audio callback types, the
 * recognition's stop and the completion types must be valid C. The function names every function
 * of the header, so that one missing or declared differently fails to compile here, and returns 23
 * (their number) through the completion wait. It is linked with the fake backend, which defines them all. */
#include "native/kestro_native.h"

#include <stddef.h>

static void c11_audio(float** buffers, uint32_t* channel_counts, uint32_t buffer_count, uint32_t frame_count,
                      uint64_t host_time_ns, int32_t source, uint64_t generation, void* context, double sample_rate) {
  (void)buffers, (void)channel_counts, (void)buffer_count, (void)frame_count, (void)host_time_ns, (void)source,
      (void)generation, (void)context, (void)sample_rate;
}

static double c11_state(const char* message, bool interrupted, bool long_window, void* context) {
  (void)message, (void)interrupted, (void)long_window, (void)context;
  return -1.0;
}

static bool c11_stop(void* context) { return context != NULL; }

static void c11_start(void* context, kestro_completion complete, void* completion_state) {
  complete(completion_state, *(int*)context);
}

int kestro_c11_header_check(void);

int kestro_c11_header_check(void) {
  kestro_audio_callback audio = c11_audio;
  kestro_audio_state_callback state = c11_state;
  kestro_recognition_stop stop = c11_stop;
  typedef void (*any_function)(void);
  const any_function functions[] = {
      (any_function)kestro_capture_screen_excluding_self,
      (any_function)kestro_capture_selection_excluding_self,
      (any_function)kestro_cancel_interactive_capture,
      (any_function)kestro_recognize_text_layout_with_level,
      (any_function)kestro_recognize_text_layout_with_stop,
      (any_function)kestro_warm_up_text_recognition,
      (any_function)kestro_warm_up_text_recognition_with_level,
      (any_function)kestro_lower_current_thread_priority,
      (any_function)kestro_extract_pdf_text,
      (any_function)kestro_extract_pdf_text_with_limits,
      (any_function)kestro_pdf_has_text,
      (any_function)kestro_free_string,
      (any_function)kestro_system_audio_start,
      (any_function)kestro_system_audio_stop,
      (any_function)kestro_system_audio_free_error,
      (any_function)kestro_audio_host_time_ns,
      (any_function)kestro_request_system_audio_permission,
      (any_function)kestro_screen_permission,
      (any_function)kestro_request_screen_permission_status,
      (any_function)kestro_await_completion,
      (any_function)kestro_set_hidden_from_taskbar,
      (any_function)kestro_set_taskbar_icon,
      (any_function)kestro_application_identifier,
  };
  int value = 23;
  (void)audio, (void)state, (void)stop;
  kestro_free_string(NULL);
  kestro_system_audio_free_error(NULL);
  if ((int)(sizeof functions / sizeof functions[0]) != value) return -1;
  /* The completion wait, driven from C: the result the operation completes with. */
  return kestro_await_completion(c11_start, &value, 60000);
}
