/*
 * Sets the three fixed build and system tags on any given scope.
 */
#include "src/telemetry/reporter_scope.h"

namespace kestro::telemetry {

void apply_scope_tags(ReporterScope& scope) {
  scope.set_tag("distribution", kDistribution);
  scope.set_tag("app.os", kOs);
  scope.set_tag("app.arch", kArch);
}

}  // namespace kestro::telemetry
