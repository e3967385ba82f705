/*
 * Runs the recordings job through the store's try_now, turning a refusal into the listen-busy
 * error and passing the job's own status through.
 */
#include "src/voice/session/session_recordings.h"

#include <utility>

#include "src/voice/session/voice_store.h"
#include "src/voice/transcripts/transcript_errors.h"
#include "src/voice/transcripts/transcript_reads.h"

namespace kestro::voice::transcript_store {

Status session_recordings(VoiceStore& store, const Path& root, const std::vector<RecordingScope>& scopes,
                          const std::optional<std::string>& owner_folder, bool remove) {
  if (scopes.empty()) return {};
  // The installed id is read inside the job, so it cannot change before the recordings are
  // handled.
  auto finding = [&]() -> Status {
    return recordings_blocking(*store.transcripts(), root, scopes, owner_folder, store.sessions().installed_id(),
                               remove);
  };
  std::optional<Status> done = store.try_now(std::move(finding));
  if (!done) return Err(std::string(transcript_errors::kListenBusy));
  return std::move(*done);
}

}  // namespace kestro::voice::transcript_store
