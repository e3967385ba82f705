// The JSON shapes the own-key engine asks a vendor to answer in: the capture answer and the
// prose-finalization pass. The schema is a request, not a guarantee: answers are still read
// strictly and validated.
#pragma once

#include <string_view>

#include "base/json/value.h"

namespace kestro::ai {

enum class StructuredResponseContract { kCaptureAnswer, kProseFinalization };

// The name sent with the schema: "kestro_capture" or "kestro_humanizer_capture". It always goes
// with "strict": true.
std::string_view contract_name(StructuredResponseContract contract);

// A new schema value on every call: every object closed, every property required, keys in the
// order vendors are sent them.
json::Value contract_schema(StructuredResponseContract contract);

// The capture answer's schema; the same value as contract_schema(kCaptureAnswer).
json::Value capture_response_schema();

}  // namespace kestro::ai
