/*
 * Repeats collect and append, and keeps one outcome for after the loop: an empty batch leaves it
 * ok, while a failed collect or append puts its error there. Ending the session is thus decided in
 * a single place.
 */
#include "src/voice/session/transcript_upload.h"

#include <utility>
#include <vector>

#include "src/voice/cloud/event_upload.h"
#include "src/voice/session/stop.h"

namespace kestro::voice {

asio::awaitable<void> run_transcript_upload(ListenContext context, std::string session_id,
                                            std::shared_ptr<CloudSession> cloud, TranscriptOutbox outbox,
                                            async::WatchReceiver<bool> stop) {
  Status outcome;
  while (true) {
    auto collecting = outbox.next_batch(stop, kMaxEventBatch);
    Result<std::vector<SpokenTurn>> batch = co_await std::move(collecting);
    if (!batch) {
      outcome = Err(std::move(batch).error());
      break;
    }
    if (batch->empty()) break;
    auto appending = append(cloud, context.cloud, std::move(batch).value());
    Status appended = co_await std::move(appending);
    if (!appended) {
      outcome = std::move(appended);
      break;
    }
  }
  // Read after the failure, so a stop set while an append was in flight also keeps its error from
  // ending the session.
  if (outcome.ok() || *stop.borrow() || is_finishing(*cloud)) co_return;
  auto finishing = finish_with_error(context, std::move(session_id), std::move(outcome).error());
  co_await std::move(finishing);
}

}  // namespace kestro::voice
