// The cloud-action commands, as the router takes them: the front end starts an action and follows
// its progress (cloud_action_start), fetches the snapshot of one started earlier (cloud_action_get)
// and asks for one to stop (cloud_action_cancel). Each holds the account gate's work side while it
// talks to the platform, and checks that the account the front end names is the signed-in one
// before it sends an action request or reads a saved result.
//
// The voice-recovery commands (cloud_voice_pending, cloud_voice_acknowledge) are in
// voice_recovery.h.
#pragma once

#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/rwlock.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/execution.h"
#include "src/cloud_actions/local_content.h"
#include "src/cloud_actions/voice_recovery.h"
#include "src/commands/command.h"
#include "src/platform/account_commands.h"
#include "src/storage/sessions/sessions_store.h"

namespace kestro::cloud_actions {

struct CloudActionsContext {
  // The platform store's cell and the application data directory.
  platform::PlatformContext platform;
  std::shared_ptr<CloudActionStore> actions;
  // The listen transcripts that requests of the session kinds carry.
  TranscriptSource transcripts;
  // The stored sessions, which say which voice answers are kept.
  std::shared_ptr<storage::SessionsStore> sessions;
  // Builds the batch of a recovered voice answer; without it cloud_voice_pending is
  // ACTION_STORAGE_UNAVAILABLE.
  VoiceBatch voice_batch;
};

// A command's hold on the account: the work side of the gate, and a transport of that moment.
struct PlatformWork {
  async::RwReadGuard<> work;
  platform::PlatformTransport transport;
};
asio::awaitable<Result<PlatformWork>> begin_work(platform::PlatformContext context);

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
