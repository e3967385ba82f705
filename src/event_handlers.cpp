// The handlers do nothing yet: restoring the workspace on a second launch, the page-load steps,
// hiding instead of closing and the exit work arrive with the window and exit handling.
#include "src/event_handlers.h"

namespace kestro::app {

void on_second_launch(framework::App&, std::vector<std::string>, std::string) {}

void on_page_load(framework::Window&, const framework::PageLoad&) {}

void on_window_event(framework::Window&, framework::WindowEvent&) {}

void on_run_event(framework::App&, framework::RunEvent&) {}

}  // namespace kestro::app
