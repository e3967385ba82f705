// Releasing the strings the native layer hands out: all of them come from the C allocator.
#include <cstdlib>

#include "native/kestro_native.h"

extern "C" void kestro_free_string(char* text) { std::free(text); }

extern "C" void kestro_system_audio_free_error(char* text) { std::free(text); }
