// The process entry of a build limited (KESTRO_ONLY) to folders without the framework: such a
// build has no application to run.
#include <cstdio>

#include "src/run.h"

namespace kestro::app {

int run(std::vector<std::string>) {
  std::fputs("kestro: this build was limited to folders without the desktop shell\n", stderr);
  return 1;
}

}  // namespace kestro::app
