#include <cstdlib>

#include "native/kestro_native.h"

// Every string the native layer hands out was made with the C allocator.
extern "C" void kestro_free_string(char* text) { std::free(text); }
