// The transcripts of stored sessions, found and removed for the sessions' deletion: a job the
// Listen store runs only while it is idle, so that no session is installed or taken meanwhile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "src/storage/sessions/recording_scope.h"
#include "src/voice/transcripts/transcript_store.h"

namespace kestro::voice {

class VoiceStore;

namespace transcript_store {

// recordings_blocking (transcript_reads.h) for the Listen store's library, with the installed
// session as the active one. Fails without waiting while the store runs a job or the library's
// write permit is held. Blocking; takes no lock for no scopes.
Status session_recordings(VoiceStore& store, const Path& root, const std::vector<RecordingScope>& scopes,
                          const std::optional<std::string>& owner_folder, bool remove);

}  // namespace transcript_store

}  // namespace kestro::voice
