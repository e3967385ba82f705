/*
 * Hands each file drop on a window to the context area, together with a callback that announces
 * the result to that same window's page.
 */
#include "src/shell/file_drops.h"

#include <string>
#include <utility>

#include "base/json/record.h"
#include "src/context/context_file_picker.h"
#include "src/telemetry/reporting.h"

namespace kestro::app {

namespace {
constexpr std::string_view kCouldNotTakeDrop = "Could not take the files dropped on the workspace";
}  // namespace

Status watch_file_drops(framework::Window& window, context::ContextResources context,
                        std::shared_ptr<host::Desktop> desktop) {
  // The observer outlives this call, so it owns the context, the desktop and a copy of the label
  // instead of referring to `window`.
  const std::string label = window.label();
  return window.observe_file_drops([context = std::move(context), desktop = std::move(desktop),
                                    label](const framework::FileDrop& drop) {
    context::FilesDropped announced;
    announced.refused = drop.refused;
    announced.x = drop.x;
    announced.y = drop.y;
    auto announce = [desktop, label](const context::FilesDropped& dropped) {
      (void)desktop->emit_to(label, context::kFilesDroppedEvent, json::to_value(dropped));
    };
    // A false result is only logged.
    if (!context::take_dropped_files(context, drop.files, std::move(announced), std::move(announce))) {
      telemetry::log_error(kCouldNotTakeDrop);
    }
  });
}

}  // namespace kestro::app
