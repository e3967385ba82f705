// The upload of a Listen session's committed turns to its platform session. It follows the local
// transcript through the outbox, so it only sees turns already on stable storage, and hands them
// to the event upload (event_upload.h) in batches of at most 32: whatever is committed and unread
// when a batch is collected, never waiting to fill one. One request at a time; it does not retry a
// failed batch (the event upload retries transient failures itself) and keeps no state on disk.
//
// It ends when the stop signal is set or changes (turns not yet sent stay only in the local
// file), after sending every committed turn once the journal has gone without a stop, or at the
// first failure, which ends the session unless the session is stopping or finishing.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/transcripts/transcript_reads.h"

namespace kestro::voice {

// The upload task of `session_id`, started by the intake after admission.
asio::awaitable<void> run_transcript_upload(ListenContext context, std::string session_id,
                                            std::shared_ptr<CloudSession> cloud, TranscriptOutbox outbox,
                                            async::WatchReceiver<bool> stop);

}  // namespace kestro::voice
