// Actions the desktop runs for itself (the listen answers: question detections, live answers,
// context compressions). Unlike a front-end start, such a run owns the local side of its action:
// the transcript content the request carries, the pending marker that keeps an unsettled action
// recoverable, waiting until the action is final, and saving its result.
//
//   auto running = run_owned(context, owner, request, recovery, stop, progress);
//   Result<ActionSnapshot> done = co_await std::move(running);
//
// A change of `stop` (or the loss of its sender) cancels the action through the running-action
// store; the run still goes to its end, so that the platform is told and the outcome saved.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/account/platform_http.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/cloud_action_commands.h"
#include "src/cloud_actions/execution.h"

namespace kestro::cloud_actions {

// How often a running action's snapshot is asked for until it is final.
inline constexpr std::chrono::seconds kOwnedPollInterval{1};

// The run of an action registered as `cancel`'s and whose marker is `marker` (written by the
// caller). With `resume` the action was started elsewhere: its saved result, or else its platform
// snapshot, is taken up instead of sending it. The marker is removed once the outcome is saved,
// unless the action still runs or, with `keep_marker`, it has a result (a voice answer waits for
// the front end to confirm it); a refused action's marker goes too. An unclear outcome keeps it.
asio::awaitable<Result<ActionSnapshot>> run_owned(CloudActionsContext context, platform::PlatformTransport transport,
                                                  codec::Uuid owner, ActionRequest request,
                                                  std::filesystem::path marker, async::WatchReceiver<bool> cancel,
                                                  ProgressSink progress, bool resume, bool keep_marker,
                                                  async::WatchReceiver<bool> stop);

// The whole owned run, holding the account's work side throughout: the transport, a check that the
// signed-in account is `owner`, the action's registration, then a result already saved for the
// same id, or else the pending marker (carrying `recovery`, which a voice answer's has, and then
// keeps until the answer is acknowledged) and the run above.
asio::awaitable<Result<ActionSnapshot>> run_owned(CloudActionsContext context, codec::Uuid owner,
                                                  ActionRequest request, std::optional<VoiceRecovery> recovery,
                                                  async::WatchReceiver<bool> stop, ProgressSink progress);

}  // namespace kestro::cloud_actions
