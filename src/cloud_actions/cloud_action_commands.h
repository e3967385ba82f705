// The cloud-action commands, as the router takes them: the front end starts an action and follows
// its progress (cloud_action_start), fetches the snapshot of one started earlier (cloud_action_get)
// and asks for one to stop (cloud_action_cancel). Each holds the account gate's work side while it
// talks to the platform, and checks that the account the front end names is the signed-in one
// before it sends an action request or reads a saved result.
//
// The voice-recovery commands' bodies belong to the listen side, which this build does not contain
// yet: they answer that the command is not available; their parameters are decoded as the real
// bodies will decode them.
#pragma once

#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/execution.h"
#include "src/commands/command.h"
#include "src/platform/account_commands.h"

namespace kestro::cloud_actions {

struct CloudActionsContext {
  // The platform store's cell and the application data directory.
  platform::PlatformContext platform;
  std::shared_ptr<CloudActionStore> actions;
};

// The reply of cloud_action_cancel: `pending` when the action runs here and was signalled (its own
// start call reports the outcome); otherwise the platform was asked and `action` is its snapshot.
struct ActionCancelReply {
  codec::Uuid id;
  bool pending = false;
  std::optional<ActionSnapshot> action;

  static constexpr auto describe() {
    using S = ActionCancelReply;
    return json::record("ActionCancelReply", json::field(&S::id, "id").with<fields::UuidText>(),
                        json::field(&S::pending, "pending"), json::field(&S::action, "action"));
  }
};

asio::awaitable<Result<ActionSnapshot, ActionStartError>> cloud_action_start(CloudActionsContext context,
                                                                             ActionRequest request,
                                                                             codec::Uuid owner,
                                                                             ProgressSink progress);
asio::awaitable<Result<ActionSnapshot>> cloud_action_get(CloudActionsContext context, codec::Uuid id,
                                                         codec::Uuid owner);
asio::awaitable<Result<ActionCancelReply>> cloud_action_cancel(CloudActionsContext context, codec::Uuid id,
                                                               codec::Uuid owner);

std::vector<app::Command> commands(CloudActionsContext context);

}  // namespace kestro::cloud_actions
