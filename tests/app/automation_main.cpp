// The application as the display test drives it: the real program, with WebDriver automation of
// its webviews allowed. The program itself (src/main.cpp) never allows it.
#include <string>
#include <utility>
#include <vector>

#include "src/shell/application.h"
#include "src/shell/run.h"

int main(int argc, char** argv) {
  kestro::app::TestBuildHooks hooks;
  hooks.automation = true;
  return kestro::app::run(std::vector<std::string>(argv, argv + argc), kestro::appconfig::build_configuration(),
                          std::move(hooks));
}
