// How an account command begins: the store, the command's hold on the account gate, the platform
// configuration and, for a command that acts for the account the front end named, a transport
// whose token belongs to that account.
//
//   auto beginning = begin_owner_call(context, GateHold::kChange, owner);
//   auto begun = co_await std::move(beginning);
//   OwnerCall call = KESTRO_CO_TRY(std::move(begun));
//   ... call.store, call.config, call.transport; the hold ends with `call`
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/async/rwlock.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/account/platform_config.h"
#include "src/account/platform_http.h"
#include "src/account/platform_store.h"
#include "src/platform/account_commands.h"

namespace kestro::platform {

// The hold on the store's gate (AccountGate) that a command keeps for its whole run.
enum class GateHold {
  kNone,    // none, or one the command takes later itself
  kWork,    // account work, beside other account work
  kFlow,    // a flow, which may claim the account exclusively later (call.flow->exclusive())
  kChange,  // a flow that claims the account exclusively from the start
};

struct AccountCall {
  std::shared_ptr<PlatformStore> store;
  std::optional<async::RwReadGuard<>> work;  // with GateHold::kWork
  std::optional<AccountGate::Flow> flow;     // with GateHold::kFlow and kChange
  PlatformConfig config;
};

struct OwnerCall : AccountCall {
  PlatformTransport transport;
};

// The store (PLATFORM_NOT_CONFIGURED before setup made it), then the hold, then the configuration
// (its error).
asio::awaitable<Result<AccountCall>> begin_account_call(PlatformContext context, GateHold hold);

// begin_account_call, then owner_transport: AUTH_REQUIRED when no account is signed in,
// ACCOUNT_CHANGED when another one is.
asio::awaitable<Result<OwnerCall>> begin_owner_call(PlatformContext context, GateHold hold, codec::Uuid owner);

// One JSON request of the account platform as account work: the gate's work side is held until
// the reply has been read.
asio::awaitable<Result<json::Value>> account_json_request(PlatformContext context, std::string method,
                                                          std::string path, std::optional<json::Value> body);

}  // namespace kestro::platform
