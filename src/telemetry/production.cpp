#include "src/telemetry/production.h"

#include "src/telemetry/diagnostics.h"

namespace kestro::telemetry::production {

void watchdog(framework::App& app) {
  diagnostics().set_app(app.shared_from_this());
  diagnostics().touch_origins();
}

void end_session() {}

}  // namespace kestro::telemetry::production
