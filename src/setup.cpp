// Setup has no steps yet: the watchdog, the account platform's state objects, deep links received
// at launch, the settings document, the appearance, the tray and the fallbacks arrive with the
// setup sequence.
#include "src/setup.h"

namespace kestro::app {

Status setup_app(framework::App&) { return {}; }

}  // namespace kestro::app
