// Process entry. Start-up grows here as the application's subsystems land.
#include <cstdio>
#include <string_view>

#include "src/app_info.h"

// Looks through all arguments first, so --version works at any position. The version is printed by
// pointer and explicit length, so it need not end in a null byte.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("kestro %.*s\n", static_cast<int>(kestro::app::version().size()),
                  kestro::app::version().data());
      return 0;
    }
  }
  std::printf("kestro %.*s: the desktop shell is not built yet.\n",
              static_cast<int>(kestro::app::version().size()), kestro::app::version().data());
  return 0;
}
