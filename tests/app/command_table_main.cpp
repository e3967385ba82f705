// Prints the names of the application's command table, one JSON array, sorted: the list the front
// end's command list is compared with (ui/src/shared/commands.table.test.ts). The shell is built
// over a scratch data folder and never started, so nothing runs and nothing is written.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <memory>
#include <system_error>
#include <vector>

#include "base/async/runtime.h"
#include "src/host/app_paths.h"
#include "src/shell/shell.h"

int main() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path scratch = fs::temp_directory_path(error) / "kestro-command-table-unused";
  std::vector<std::string> names;
  {
    kestro::async::Runtime runtime;
    auto shell = std::make_shared<kestro::app::Shell>(
        kestro::host::AppPaths{"app.kestro.desktop", scratch / "data", scratch / "cache"}, runtime);
    for (const auto& command : shell->commands()) names.emplace_back(command.name);
    shell->stop();
  }
  std::sort(names.begin(), names.end());
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ",";
    text += "\n  \"" + names[i] + "\"";
  }
  text += "\n]\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}
