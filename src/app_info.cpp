/*
 * Hands out the version text fixed at compile time, "0.0.0" by default.
 */
#include "src/app_info.h"

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "0.0.0"
#endif

namespace kestro::app {

std::string_view version() { return KESTRO_VERSION; }

}  // namespace kestro::app
