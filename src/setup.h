// Setup: the start-up that needs a running application, called once by the framework on the main
// thread after the window "main" exists.
#pragma once

#include "base/core/result.h"
#include "framework/app.h"

namespace kestro::app {

// A failure ends start-up.
Status setup_app(framework::App& app);

}  // namespace kestro::app
