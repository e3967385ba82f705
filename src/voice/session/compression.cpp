/*
 * Builds the request and the do-nothing progress callback that compress_context hands to the
 * session.
 */
#include "src/voice/session/compression.h"

namespace kestro::voice {

cloud_actions::ActionRequest compression_request(const codec::Uuid& session_id, const TurnRange& window) {
  cloud_actions::ActionRequest request;
  request.id = codec::Uuid::v4();
  request.kind = cloud_actions::ActionKind::kContextCompression;
  request.session_id = session_id;
  cloud_actions::AudioInput audio;
  // Ledger turn n is transcript turn n + 1, so window [0, 100) covers transcript turns 1 to 100.
  audio.after_seq = window.start;
  audio.through_seq = window.end;
  request.audio = std::move(audio);
  return request;
}

cloud_actions::ProgressSink ignore_progress() {
  return [](const cloud_actions::ActionProgress&) { return Status{}; };
}

}  // namespace kestro::voice
