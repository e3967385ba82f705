// The application as the display test drives it: the real program, with WebDriver automation of
// its webviews allowed. The program itself (src/main.cpp) never allows it.
#include <string>
#include <vector>

#include "src/shell/application.h"
#include "src/shell/run.h"

int main(int argc, char** argv) {
  kestro::app::allow_automation();
  return kestro::app::run(std::vector<std::string>(argv, argv + argc));
}
