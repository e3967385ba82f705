// The framework's test page (ui/harness), embedded in the harness application only.
#pragma once

#include "framework/assets.h"

namespace kestro::ui_harness {

kestro::framework::AssetTable embedded_assets();

}  // namespace kestro::ui_harness
