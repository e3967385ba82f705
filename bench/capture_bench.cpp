// Capture of the monitor under the pointer and its PNG, end to end, timed over a few rounds. Run it
// on a 1920 x 1080 screen, for example:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/capture_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "native/kestro_native.h"

int main() {
  char folder[] = "/tmp/kestro-capture-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string png = std::string(folder) + "/screen.png";
  constexpr int kRounds = 10;
  double total_ms = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    char* error = kestro_capture_screen_excluding_self(png.c_str(), false);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (error != nullptr) {
      std::fprintf(stderr, "capture failed: %s\n", error);
      kestro_free_string(error);
      return 1;
    }
    total_ms += std::chrono::duration<double, std::milli>(elapsed).count();
  }
  std::printf("capture + PNG of the monitor under the pointer: %.1f ms per capture (%d rounds)\n", total_ms / kRounds,
              kRounds);
  unlink(png.c_str());
  rmdir(folder);
  return 0;
}
