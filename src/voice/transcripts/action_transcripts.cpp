/*
 * Presents the local transcript store as the TranscriptSource that cloud actions read from. The
 * source carries two callables, one for a window of turns and one for a session's start time; each
 * starts a coroutine that reads the store, passes on a failed read and converts what it found.
 */
#include "src/voice/transcripts/action_transcripts.h"

#include <utility>
#include <vector>

#include "src/voice/transcripts/transcript_reads.h"

namespace kestro::voice {
namespace {

asio::awaitable<Result<std::vector<cloud_actions::TranscriptTurn>>> window_of(
    std::shared_ptr<TranscriptLibrary> library, Path root, codec::Uuid owner, codec::Uuid session,
    cloud_actions::TurnWindow wanted) {
  TranscriptWindow window;
  window.limit = wanted.limit;
  window.after = wanted.after;
  window.through = wanted.through;
  auto reading = transcript_store::read_window(std::move(library), std::move(root), owner, session, window);
  auto read = co_await std::move(reading);
  std::vector<SpokenTurn> spoken = KESTRO_CO_TRY(std::move(read));
  std::vector<cloud_actions::TranscriptTurn> turns;
  turns.reserve(spoken.size());
  for (SpokenTurn& turn : spoken) {
    // The fields are filled by position, so their order must match TranscriptTurn. A microphone
    // turn from 1200 to 3400 ms gives true, 1200, 3400; a turn from another source gives false.
    turns.push_back({turn.id, turn.seq, turn.source == Source::microphone, turn.start_ms, turn.end_ms,
                     std::move(turn.text)});
  }
  co_return std::move(turns);
}

asio::awaitable<Result<time::Timestamp>> started_at_of(Path root, codec::Uuid owner, codec::Uuid session) {
  // Reads the saved transcript and keeps only the start time from its header.
  auto reading = transcript_store::read(std::move(root), owner, session);
  auto read = co_await std::move(reading);
  SavedTranscript transcript = KESTRO_CO_TRY(std::move(read));
  co_return transcript.header.started_at;
}

}  // namespace

cloud_actions::TranscriptSource action_transcripts(std::shared_ptr<TranscriptLibrary> library) {
  cloud_actions::TranscriptSource source;
  source.window = [library = std::move(library)](Path root, codec::Uuid owner, codec::Uuid session,
                                                 cloud_actions::TurnWindow window) {
    // The library pointer is copied on each call, not moved, so that the callable can be used
    // again.
    return window_of(library, std::move(root), owner, session, window);
  };
  source.started_at = [](Path root, codec::Uuid owner, codec::Uuid session) {
    return started_at_of(std::move(root), owner, session);
  };
  return source;
}

}  // namespace kestro::voice
