/*
 * Runs the shared opening of account commands and returns what they need as one value. The order
 * is fixed by dependency: the gate belongs to the store, and the configuration is read once the
 * hold is granted. begin_owner_call adds a transport to this, and account_json_request a whole
 * request. The hold is a member of the returned call, so it lasts as long as the caller keeps that
 * value.
 */
#include "src/platform/account_call.h"

#include <string>
#include <utility>

#include "src/account/errors.h"
#include "src/platform/identities.h"

namespace kestro::platform {

asio::awaitable<Result<AccountCall>> begin_account_call(PlatformContext context, GateHold hold) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(kPlatformNotConfigured);
  // At most one of the two is filled; with kNone both stay empty.
  std::optional<async::RwReadGuard<>> work;
  std::optional<AccountGate::Flow> flow;
  if (hold == GateHold::kWork) {
    auto reading = store->gate().work();
    work.emplace(co_await std::move(reading));
  } else if (hold == GateHold::kFlow) {
    auto flowing = store->gate().flow();
    flow.emplace(co_await std::move(flowing));
  } else if (hold == GateHold::kChange) {
    auto changing = store->gate().change();
    flow.emplace(co_await std::move(changing));
  }
  // An error here returns early and destroys the guards above, which gives the hold back.
  PlatformConfig config = KESTRO_CO_TRY(store->load_config());
  AccountCall call{std::move(store), std::move(work), std::move(flow), std::move(config)};
  co_return std::move(call);
}

asio::awaitable<Result<OwnerCall>> begin_owner_call(PlatformContext context, GateHold hold, codec::Uuid owner) {
  auto beginning = begin_account_call(std::move(context), hold);
  auto begun = co_await std::move(beginning);
  // From here the hold lives in call, so a failed transport below releases it too.
  AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto making = owner_transport(call.store, owner);
  auto made = co_await std::move(making);
  PlatformTransport transport = KESTRO_CO_TRY(std::move(made));
  OwnerCall owned{std::move(call), std::move(transport)};
  co_return std::move(owned);
}

asio::awaitable<Result<json::Value>> account_json_request(PlatformContext context, std::string method,
                                                          std::string path, std::optional<json::Value> body) {
  auto beginning = begin_account_call(std::move(context), GateHold::kWork);
  auto begun = co_await std::move(beginning);
  // Only its store is used below, but it has to live until the reply is in, because it owns the
  // work hold.
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto making = transport(call.store);
  auto made = co_await std::move(making);
  PlatformTransport platform = KESTRO_CO_TRY(std::move(made));
  auto requesting = json_request(std::move(platform), std::move(method), std::move(path), std::move(body));
  auto reply = co_await std::move(requesting);
  co_return reply;
}

}  // namespace kestro::platform
