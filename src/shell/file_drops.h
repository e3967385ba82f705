// Files that another program drops onto the workspace window become documents the page can add:
// the context area takes them as its latest pick (read once by id with `context_file_read`, so the
// page never sees a path), and the workspace's page hears of them with the event
// "context-files-dropped" {files: [{id, name, size}], refused, x, y}. The page decides whether the
// point lies on its drop zone.
#pragma once

#include <memory>

#include "framework/window.h"
#include "src/context/project_context_commands.h"
#include "src/host/desktop.h"

namespace kestro::app {

// Main thread: watches `window` (the workspace) from now on. Fails only for a window that is gone.
Status watch_file_drops(framework::Window& window, context::ContextResources context,
                        std::shared_ptr<host::Desktop> desktop);

}  // namespace kestro::app
