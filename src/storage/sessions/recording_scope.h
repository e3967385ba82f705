// What the local transcript store needs to find the transcript of one Listen capture of a stored
// session: the capture's recording ids (when it has them), its duration, its start and the
// session's project. The sessions store builds one per Listen capture of a session it deletes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time/rfc3339.h"
#include "src/storage/sessions/recording_ids.h"

namespace kestro::voice {

struct RecordingScope {
  std::optional<RecordingIds> recordings;
  std::optional<std::uint64_t> duration_ms;
  time::Timestamp started;
  // The session's `contextId`.
  std::string project;

  friend bool operator==(const RecordingScope&, const RecordingScope&) = default;
};

}  // namespace kestro::voice
