// The handlers start-up gives the framework for events of the running application: second
// launches, page loads, window events and run events.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace kestro::app {

// A later launch handed its arguments and working folder over (on the single-instance add-on's
// thread).
void on_second_launch(framework::App& app, std::vector<std::string> args, std::string cwd);
void on_page_load(framework::Window& window, const framework::PageLoad& load);
void on_window_event(framework::Window& window, framework::WindowEvent& event);
void on_run_event(framework::App& app, framework::RunEvent& event);

}  // namespace kestro::app
