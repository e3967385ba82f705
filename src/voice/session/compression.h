// Context compression: when a listen session is quiet, the answer coordinator has the platform
// condense older turns in a "context_compression" action; the cloud-action layer keeps the result
// and attaches it to the session's later requests. This step finds the turns due, runs the action
// through the session (AnswerSession, answer_port.h) and, once it completed, moves the dialogue's
// compressed_through past them.
//
// The coordinator raises the stop-early signal as soon as a turn is recorded or the session
// stops, and waits for the step to end; a compression never holds up new speech and never ends
// the session because it was given up.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/execution.h"
#include "src/voice/cloud/cloud_outcome.h"
#include "src/voice/session/dialogue.h"

namespace kestro::voice {

// The compression of ledger turns [window.start, window.end) of session `session_id`: transcript
// turns after window.start through window.end, with an empty context, not final.
cloud_actions::ActionRequest compression_request(const codec::Uuid& session_id, const TurnRange& window);

// A progress callback for actions whose progress nobody follows.
cloud_actions::ProgressSink ignore_progress();

// Runs one compression of the session's due turns, if any. `Host` is the session as its answers use
// it; this step uses, with `stop_early` as the stop signal:
//   asio::awaitable<Status> wait_for_turn(bool auto_answer, const async::WatchReceiver<bool>& stop)
//   asio::awaitable<void> completed_turn(bool auto_answer)
//   codec::Uuid session_uuid()
//   asio::awaitable<Result<cloud_actions::ActionSnapshot>> run_action(cloud_actions::ActionRequest,
//       async::WatchReceiver<bool> stop, cloud_actions::ProgressSink, <no question: std::nullopt>)
//   asio::awaitable<void> fail(std::string error)
// A failed, cancelled or unusable compression is dropped and leaves compressed_through as it was;
// only a failure to wait for the classification window before the stop-early signal ends the
// session.
template <class Host>
asio::awaitable<void> compress_context(Host& host, SharedDialogue dialogue, async::WatchReceiver<bool> stop_early) {
  std::optional<TurnRange> window;
  {
    auto locking = dialogue->lock();
    auto locked = co_await std::move(locking);
    window = locked->ledger.compression_window(locked->compressed_through);
  }
  if (!window) co_return;

  auto waiting = host.wait_for_turn(false, stop_early);
  Status admitted = co_await std::move(waiting);
  if (!admitted.ok()) {
    if (*stop_early.borrow()) co_return;
    auto failing = host.fail(std::move(admitted).error());
    co_await std::move(failing);
    co_return;
  }

  cloud_actions::ActionRequest request = compression_request(host.session_uuid(), *window);
  auto running = host.run_action(std::move(request), stop_early, ignore_progress(), std::nullopt);
  Result<cloud_actions::ActionSnapshot> ran = co_await std::move(running);
  auto counting = host.completed_turn(false);
  co_await std::move(counting);

  if (*stop_early.borrow() || !ran.ok()) co_return;
  if (!std::holds_alternative<outcome::Completed>(cloud_outcome(std::move(ran).value()))) co_return;
  auto locking = dialogue->lock();
  auto locked = co_await std::move(locking);
  locked->compressed_through = std::max(locked->compressed_through, window->end);
}

}  // namespace kestro::voice
