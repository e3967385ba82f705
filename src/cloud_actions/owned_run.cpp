/*
 * Takes one action from its pending marker to a saved outcome, while a stop signal can cancel it
 * on the way. The overload that takes a recovery prepares the ground: account work, owner check,
 * registration, lookup of an earlier result, marker. The other then races owned_steps, which sends
 * or resumes the action, settles it and saves it, against cancel_on_stop. The marker on disk ties
 * the steps together: it is written before anything is sent, and goes once the outcome is saved or
 * the action is known not to have started.
 */
#include "src/cloud_actions/owned_run.h"

#include <string>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/local_content.h"
#include "src/cloud_actions/pending.h"
#include "src/cloud_actions/remote_actions.h"
#include "src/storage/local_storage.h"

namespace kestro::cloud_actions {
namespace {

Err<std::string> run_storage_unavailable() { return Err(std::string(kActionStorageUnavailable)); }

// Ends the run with `code` after removing the marker of an action that never started.
Result<ActionSnapshot> refused(const std::filesystem::path& marker, std::string code) {
  // When the marker cannot be removed, the storage error takes the place of `code`, because a
  // marker left behind would still present the action as pending.
  if (!pending::remove(marker).ok()) return run_storage_unavailable();
  return Err(std::move(code));
}

asio::awaitable<Result<ActionSnapshot>> owned_steps(CloudActionsContext context, platform::PlatformTransport transport,
                                            codec::Uuid owner, ActionRequest request, std::filesystem::path marker,
                                            async::WatchReceiver<bool> cancel, ProgressSink progress, bool resume,
                                            bool keep_marker) {
  // Refers into the coroutine's own copy of the context, so it stays valid across every co_await
  // below.
  const DataDirectory& data = context.platform.data_directory;
  ActionSnapshot snapshot;
  if (resume) {
    // The disk comes first: a result saved earlier makes the request to the platform unnecessary.
    std::optional<ActionSnapshot> saved = KESTRO_CO_TRY(local_snapshot(data, owner, request.id));
    if (saved) {
      snapshot = std::move(*saved);
    } else {
      auto fetching = snapshot_within(transport, request.id, std::nullopt);
      auto fetched = co_await std::move(fetching);
      snapshot = KESTRO_CO_TRY(std::move(fetched));
    }
  } else {
    auto attaching = attach_local_content(data, context.transcripts, &request, owner);
    auto attached = co_await std::move(attaching);
    // Nothing has been sent at this point, so there is no action to recover and the marker can go.
    if (!attached.ok()) co_return refused(marker, std::move(attached).error());
    auto executing = execute(transport, request, cancel, std::move(progress));
    auto executed = co_await std::move(executing);
    if (!executed.ok()) {
      ActionStartError error = std::move(executed).error();
      // Only a definite rejection removes the marker. After any other error the action may be
      // running on the platform, and the marker is what lets it be found again.
      if (error.rejected) co_return refused(marker, std::move(error.code));
      co_return Err(std::move(error.code));
    }
    snapshot = std::move(executed).value();
  }
  // Both branches meet here, whether the snapshot was just received, fetched or read from disk.
  auto settling = settle(transport, owner, std::move(snapshot), cancel, kOwnedPollInterval);
  auto settled = co_await std::move(settling);
  snapshot = KESTRO_CO_TRY(std::move(settled));
  // Saving comes before the marker's removal. If it fails, the coroutine ends here with the marker
  // in place, so the action is not lost.
  KESTRO_CO_TRY(save_local_result(data, owner, request, snapshot));
  // With keep_marker, an action that ended with a result keeps its marker, while one that failed
  // without a result loses it. A running action keeps it in either case, as save_local_result
  // stored nothing for it.
  const bool keep = snapshot.status == ActionStatus::kRunning || (snapshot.result && keep_marker);
  if (!keep) KESTRO_CO_TRY(pending::remove(marker));
  co_return std::move(snapshot);
}

// Cancels the action once `stop` changes, then waits (for the run to win the race); ends only
// when the cancellation fails.
asio::awaitable<Result<ActionSnapshot>> cancel_on_stop(std::shared_ptr<CloudActionStore> actions, codec::Uuid id,
                                                       codec::Uuid owner, async::WatchReceiver<bool> stop) {
  // The outcome of the wait is ignored, so a new value and a lost sender both lead to the
  // cancellation. The value itself is not looked at.
  auto changing = stop.changed();
  (void)co_await std::move(changing);
  KESTRO_CO_TRY(actions->cancel(id, owner));
  // The pair keeps its own sender alive in this frame, so the wait below sees neither a change nor
  // a lost sender. Returning here instead would win the race and discard the outcome that
  // owned_steps has yet to save.
  auto idle = async::watch(false);
  auto forever = idle.second.changed();
  (void)co_await std::move(forever);
  co_return Err(std::string(kActionCancelled));
}

}  // namespace

asio::awaitable<Result<ActionSnapshot>> run_owned(CloudActionsContext context, platform::PlatformTransport transport,
                                                  codec::Uuid owner, ActionRequest request,
                                                  std::filesystem::path marker, async::WatchReceiver<bool> cancel,
                                                  ProgressSink progress, bool resume, bool keep_marker,
                                                  async::WatchReceiver<bool> stop) {
  // Copied out first, because the request is moved into owned_steps before cancel_on_stop needs
  // its id.
  const codec::Uuid id = request.id;
  auto running = owned_steps(context, std::move(transport), owner, std::move(request), std::move(marker), std::move(cancel),
                     std::move(progress), resume, keep_marker);
  auto stopping = cancel_on_stop(context.actions, id, owner, std::move(stop));
  auto raced = async::race(std::move(running), std::move(stopping));
  auto winner = co_await std::move(raced);
  // Index 0 is the run itself; index 1 means that the cancellation failed, and its error becomes
  // the result.
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::move(std::get<1>(winner));
}

asio::awaitable<Result<ActionSnapshot>> run_owned(CloudActionsContext context, codec::Uuid owner,
                                                  ActionRequest request, std::optional<VoiceRecovery> recovery,
                                                  async::WatchReceiver<bool> stop, ProgressSink progress) {
  auto beginning = begin_work(context.platform);
  auto begun = co_await std::move(beginning);
  // `work` and `action` live in this frame until the final co_await is done, so the account work
  // and the registration last as long as the run.
  PlatformWork work = KESTRO_CO_TRY(std::move(begun));
  // Checked before registration and before any file is touched, so a run for another account
  // leaves nothing behind.
  KESTRO_CO_TRY(verify_owner(work.transport, owner));
  ActiveAction action = KESTRO_CO_TRY(context.actions->begin(request.id, owner, request.kind));
  if (!context.platform.data_directory) co_return run_storage_unavailable();
  const std::filesystem::path folder = pending::folder(*context.platform.data_directory, owner);
  if (!storage::make_private_directory(folder).ok()) co_return run_storage_unavailable();
  std::optional<ActionSnapshot> saved =
      KESTRO_CO_TRY(local_snapshot(context.platform.data_directory, owner, request.id));
  // A repeated id gets its earlier outcome back, without a new marker and without being sent
  // again.
  if (saved) co_return std::move(*saved);
  const std::filesystem::path marker = pending::marker_path(folder, request.id);
  // Read before `recovery` is moved into the pending record on the next line.
  const bool keep_marker = recovery.has_value();
  PendingNativeAction pending{request.id, owner, request.session_id, request.kind, std::move(recovery)};
  // Has to succeed before the run starts: once the request is out, an unclear outcome can be
  // recovered only through this file.
  KESTRO_CO_TRY(pending::create(marker, pending));
  auto running = run_owned(context, work.transport, owner, std::move(request), marker, action.cancel_receiver(),
                           std::move(progress), false, keep_marker, std::move(stop));
  co_return co_await std::move(running);
}

}  // namespace kestro::cloud_actions
