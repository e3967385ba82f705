#pragma once
// The session and owner the status and telemetry tests report on.
#include "base/codec/uuid.h"

namespace kestro::voice::test_ids {

inline constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const codec::Uuid kOwner = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();

}  // namespace kestro::voice::test_ids
