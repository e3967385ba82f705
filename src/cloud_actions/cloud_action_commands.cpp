/*
 * Runs cloud actions for the front end and binds the handlers to their command names. Start, get
 * and a cancel that finds nothing running locally take the same path: begin_work takes the account
 * gate and then a transport, verify_owner compares the token with the named owner, and after that
 * the platform or the saved results are used. Start also registers the action in the shared
 * CloudActionStore, which is how a concurrent cancel call reaches it. Errors travel back as string
 * codes, which start wraps with a flag telling whether the action was turned away before it ran.
 */
#include "src/cloud_actions/cloud_action_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/async/rwlock.h"
#include "framework/ipc/ipc.h"
#include "src/account/platform_http.h"
#include "src/account/platform_store.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/local_content.h"
#include "src/cloud_actions/remote_actions.h"
#include "src/storage/sessions/sessions_storage.h"

namespace kestro::cloud_actions {
namespace {

// An answer the platform streams reaches the page, which hands it back to be read
// (autopilot_cloud_result) and saves it with its session: the page's calls may carry all of it.
static_assert(framework::kMaxJsonBodyBytes >= platform::kPlatformBodyCap + (1u << 20));
static_assert(framework::kMaxJsonBodyBytes >= storage::sessions_storage::kSizeLimit);

// A progress sink over the call's channel: a send fails once the front end no longer listens.
ProgressSink channel_sink(framework::ChannelSender channel) {
  return [channel = std::move(channel)](const ActionProgress& message) {
    return channel.send(json::to_value(message));
  };
}

}  // namespace

// Takes the gate first and the transport second, so the transport reflects the account as it
// stands once the wait for the gate is over. A transport made before that wait could be outdated
// by the time work begins. If making it fails, the guard goes with the coroutine and the gate is
// released.
asio::awaitable<Result<PlatformWork>> begin_work(platform::PlatformContext context) {
  std::shared_ptr<platform::PlatformStore> store = platform::store_of(context);
  if (!store) co_return Err(std::string(platform::kPlatformNotConfigured));
  auto holding = store->gate().work();
  async::RwReadGuard<> work = co_await std::move(holding);
  auto making = platform::transport(store);
  auto made = co_await std::move(making);
  platform::PlatformTransport transport = KESTRO_CO_TRY(std::move(made));
  PlatformWork begun{std::move(work), std::move(transport)};
  co_return std::move(begun);
}

// The order matters: the owner is checked before anything is registered, and the id is registered
// before local content is attached, so a duplicate or surplus request is refused before that work
// is done. The guards are locals, so every early return unregisters the action and then releases
// the gate, in that order because `action` is declared after `work`.
asio::awaitable<Result<ActionSnapshot, ActionStartError>> cloud_action_start(CloudActionsContext context,
                                                                             ActionRequest request,
                                                                             codec::Uuid owner,
                                                                             ProgressSink progress) {
  // For failures that come before execute is called; the flag true marks the action as not
  // started.
  const auto rejected = [](std::string code) { return Err(ActionStartError{std::move(code), true}); };
  auto beginning = begin_work(context.platform);
  auto begun = co_await std::move(beginning);
  if (!begun.ok()) co_return rejected(std::move(begun).error());
  PlatformWork work = std::move(begun).value();
  if (Status verified = verify_owner(work.transport, owner); !verified.ok()) {
    co_return rejected(std::move(verified).error());
  }

  auto registered = context.actions->begin(request.id, owner, request.kind);
  if (!registered.ok()) {
    std::string code = std::move(registered).error();
    // Only a full queue counts as a plain refusal here. With ACTION_ALREADY_RUNNING, for example,
    // an action with this id is under way, so the flag must be false.
    const bool refused = code == kActionQueueFull;
    co_return Err(ActionStartError{std::move(code), refused});
  }
  ActiveAction action = std::move(registered).value();

  auto attaching = attach_local_content(context.platform.data_directory, context.transcripts, &request, owner);
  auto attached = co_await std::move(attaching);
  if (!attached.ok()) co_return rejected(std::move(attached).error());

  // Execution watches the receiver of the registered action, so cloud_action_cancel or the store's
  // cancel_all can interrupt it while this coroutine is suspended.
  auto running = execute(work.transport, request, action.cancel_receiver(), std::move(progress));
  auto ran = co_await std::move(running);
  ActionSnapshot snapshot = KESTRO_CO_TRY(std::move(ran));

  // By now the action has run, so a failed save is reported with the flag false, and the snapshot
  // is not returned.
  if (Status saved = save_local_result(context.platform.data_directory, owner, request, snapshot); !saved.ok()) {
    co_return Err(ActionStartError{std::move(saved).error(), false});
  }
  co_return snapshot;
}

asio::awaitable<Result<ActionSnapshot>> cloud_action_get(CloudActionsContext context, codec::Uuid id,
                                                         codec::Uuid owner) {
  auto beginning = begin_work(context.platform);
  auto begun = co_await std::move(beginning);
  PlatformWork work = KESTRO_CO_TRY(std::move(begun));
  // Checked before the local lookup as well, so a saved result is not read for an account other
  // than the signed-in one.
  KESTRO_CO_TRY(verify_owner(work.transport, owner));
  std::optional<ActionSnapshot> saved =
      KESTRO_CO_TRY(local_snapshot(context.platform.data_directory, owner, id));
  // A locally saved result wins, and the platform is asked only when there is none.
  if (saved) co_return std::move(*saved);
  auto fetching = snapshot_within(work.transport, id, std::nullopt);
  co_return co_await std::move(fetching);
}

asio::awaitable<Result<ActionCancelReply>> cloud_action_cancel(CloudActionsContext context, codec::Uuid id,
                                                               codec::Uuid owner) {
  // An action that runs here is told through its signal, without waiting for the gate: its own
  // start call forwards the cancellation and reports the outcome.
  const bool signalled = KESTRO_CO_TRY(context.actions->cancel(id, owner));
  if (signalled) co_return ActionCancelReply{id, true, std::nullopt};
  auto beginning = begin_work(context.platform);
  auto begun = co_await std::move(beginning);
  PlatformWork work = KESTRO_CO_TRY(std::move(begun));
  KESTRO_CO_TRY(verify_owner(work.transport, owner));
  // Reached when no action with this id is registered here, for example one that has already
  // ended. The reply then has `pending` false and carries the platform's snapshot.
  auto cancelling = cancel_remote(work.transport, id);
  auto cancelled = co_await std::move(cancelling);
  ActionSnapshot snapshot = KESTRO_CO_TRY(std::move(cancelled));
  co_return ActionCancelReply{id, false, std::move(snapshot)};
}

std::vector<app::Command> commands(CloudActionsContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  // Each handler captures its own copy of the context and passes it by value, so a suspended
  // coroutine does not depend on the command table or on the caller's objects.
  auto start = [context](ActionRequest request, Uuid owner, framework::ChannelSender progress) {
    return cloud_action_start(context, std::move(request), owner, channel_sink(std::move(progress)));
  };
  auto get = [context](Uuid id, Uuid owner) { return cloud_action_get(context, id, owner); };
  auto cancel = [context](Uuid id, Uuid owner) { return cloud_action_cancel(context, id, owner); };
  auto pending = [context](Uuid owner) { return cloud_voice_pending(context, owner); };
  // Takes owner before id, the reverse of get and cancel. Both are Uuids, so the compiler would
  // not notice a swap: the arg list in the table must keep the order of the lambda's parameters.
  auto acknowledge = [context](Uuid owner, Uuid id) { return cloud_voice_acknowledge(context, owner, id); };
  return {
      task("cloud_action_cancel", cancel, arg<Uuid>("id"), arg<Uuid>("owner")),
      task("cloud_action_get", get, arg<Uuid>("id"), arg<Uuid>("owner")),
      task("cloud_action_start", start, arg<ActionRequest>("request"), arg<Uuid>("owner"), channel("onProgress")),
      task("cloud_voice_acknowledge", acknowledge, arg<Uuid>("owner"), arg<Uuid>("id")),
      task("cloud_voice_pending", pending, arg<Uuid>("owner")),
  };
}

}  // namespace kestro::cloud_actions
