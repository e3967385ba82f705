/*
 * Carries out the account commands that read or change a user's e-mail address, linked providers
 * and e-mail language. Commands with input to check do so first, then begin an owner call, which
 * supplies the store, configuration and transport for the requests that follow. The e-mail
 * commands finish by reading the identity status afresh instead of trusting the reply to the
 * change. Linking is different: it stores an attempt, opens the browser and hands over to the
 * callback task, so its reply comes before the link is complete.
 */
#include "src/platform/identity_commands.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text/unicode.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/platform/account_call.h"
#include "src/platform/browser_flow.h"
#include "src/platform/browser_sign_in.h"
#include "src/platform/identities.h"

namespace kestro::platform {
namespace {

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// After a verified e-mail change: the new session the auth service may have issued is stored and
// made current (it must be the owner's), then the status is read with the current token.
asio::awaitable<Result<IdentityStatus>> status_after_verification(std::shared_ptr<PlatformStore> store,
                                                                  PlatformConfig config, codec::Uuid owner,
                                                                  json::Value reply) {
  // A reply without access_token carries no new session, so the stored one stays in use and only
  // the status is read.
  if (reply.is_object() && reply.contains("access_token")) {
    auto grant = json::from_value<TokenResponse>(reply);
    if (!grant.ok()) co_return Err(kInvalidAuthResponse);
    // The owner check must precede persisting; otherwise a session for another account would
    // already be stored when the mismatch was noticed.
    KESTRO_CO_TRY(validate_callback_owner(owner, grant->user.id));
    auto persisting = persist_session(store, store->credentials(config), std::move(grant).value());
    auto session = co_await std::move(persisting);
    KESTRO_CO_TRY(std::move(session));
  }
  // The token is fetched again from the store because the one the command began with may have been
  // replaced by the session just persisted.
  auto asking = access_token(store, config);
  auto current = co_await std::move(asking);
  const std::string token = KESTRO_CO_TRY(std::move(current));
  auto reading = status(store->client(), config, token, owner);
  co_return co_await std::move(reading);
}

// The owner's identity status as the reply of a command.
asio::awaitable<Result<json::Value>> status_reply(http::Client client, PlatformConfig config, std::string access_token,
                                                  codec::Uuid owner) {
  auto reading = status(std::move(client), std::move(config), std::move(access_token), owner);
  auto read = co_await std::move(reading);
  const IdentityStatus found = KESTRO_CO_TRY(std::move(read));
  co_return json::to_value(found);
}

}  // namespace

bool is_email_locale(std::string_view locale) {
  return std::find(kEmailLocales.begin(), kEmailLocales.end(), locale) != kEmailLocales.end();
}

asio::awaitable<Result<json::Value>> account_identity_status(PlatformContext context, codec::Uuid owner) {
  auto beginning = begin_owner_call(context, GateHold::kWork, owner);
  auto begun = co_await std::move(beginning);
  const OwnerCall call = KESTRO_CO_TRY(std::move(begun));
  auto replying = status_reply(call.store->client(), call.config, call.transport.access_token, owner);
  co_return co_await std::move(replying);
}

asio::awaitable<Result<json::Value>> account_change_email(PlatformContext context, codec::Uuid owner,
                                                          std::string email) {
  // Trimming comes before validation because valid_email refuses white space; " a@b " is therefore
  // accepted and sent as "a@b".
  const std::string address = trimmed(email);
  if (!valid_email(address)) co_return Err(kInvalidEmail);
  auto beginning = begin_owner_call(context, GateHold::kChange, owner);
  auto begun = co_await std::move(beginning);
  const OwnerCall call = KESTRO_CO_TRY(std::move(begun));

  json::Value body{{"email", address}};
  auto changing = auth_request(call.store->client(), call.config, "PUT", "auth/v1/user", call.transport.access_token, body);
  auto changed = co_await std::move(changing);
  // Only the success of the request matters here; its JSON is dropped and the status is read
  // separately below.
  KESTRO_CO_TRY(std::move(changed));
  auto replying = status_reply(call.store->client(), call.config, call.transport.access_token, owner);
  co_return co_await std::move(replying);
}

asio::awaitable<Result<json::Value>> account_confirm_email(PlatformContext context, codec::Uuid owner,
                                                           std::string email, std::string code) {
  const std::string address = trimmed(email);
  const std::string token = trimmed(code);
  // A malformed address and a malformed code share one error, unlike the change command, which
  // reports a bad address as kInvalidEmail. A code such as "12345" stops here without using up a
  // request.
  if (!valid_email(address) || !is_email_code(token)) co_return Err(kAuthFailed);
  auto beginning = begin_owner_call(context, GateHold::kChange, owner);
  auto begun = co_await std::move(beginning);
  const OwnerCall call = KESTRO_CO_TRY(std::move(begun));

  // A code may confirm the change from either address: the old one or the one waiting.
  auto reading = status(call.store->client(), call.config, call.transport.access_token, owner);
  auto read = co_await std::move(reading);
  const IdentityStatus before = KESTRO_CO_TRY(std::move(read));
  if (!before.pending_email || (address != before.email && address != *before.pending_email)) {
    co_return Err(kEmailChangeNotPending);
  }

  json::Value body{{"email", address}, {"token", token}, {"type", "email_change"}};
  auto verifying =
      auth_request(call.store->client(), call.config, "POST", "auth/v1/verify", call.transport.access_token, body);
  auto verified = co_await std::move(verifying);
  json::Value reply = KESTRO_CO_TRY(std::move(verified));

  // The address has changed from here on, whatever fails later: the windows hear of it either way.
  auto rereading = status_after_verification(call.store, call.config, owner, std::move(reply));
  auto after = co_await std::move(rereading);

  // The result of the reread is deliberately not unwrapped until after this emit, since unwrapping
  // an error returns at once and the windows would miss the change.
  const Status emitted = context.emit ? context.emit(kAccountProfileChangedEvent, nullptr)
                                      : Status(Err(kAccountEventFailed));
  // When both the reread and the emit failed, the reread's error is the one returned.
  const IdentityStatus now = KESTRO_CO_TRY(std::move(after));
  if (!emitted.ok()) co_return Err(kAccountEventFailed);
  co_return json::to_value(now);
}

asio::awaitable<Result<json::Value>> account_link_identity(PlatformContext context, codec::Uuid owner,
                                                           std::string provider) {
  if (!is_oauth_provider(provider)) co_return Err(kInvalidAuthProvider);
  auto beginning = begin_owner_call(context, GateHold::kChange, owner);
  auto begun = co_await std::move(beginning);
  const OwnerCall call = KESTRO_CO_TRY(std::move(begun));
  // These references point into call, which stays in the coroutine's frame until the command ends,
  // so they remain valid across each co_await.
  const std::shared_ptr<PlatformStore>& store = call.store;
  const PlatformConfig& config = call.config;
  SystemCredentials credentials = store->credentials(config);

  auto checking = pending_browser_attempt(store, credentials);
  auto checked = co_await std::move(checking);
  const std::optional<std::uint64_t> pending = KESTRO_CO_TRY(std::move(checked));
  // This test must come before the stop below, or a second link request would shut down the server
  // that the waiting attempt still depends on.
  if (pending) co_return Err(kLoginAlreadyPending);

  // The prepared server is closed when anything below fails before its task starts.
  co_await store->callback().stop();
  std::shared_ptr<BrowserCallback> server = KESTRO_CO_TRY(BrowserCallback::prepare(config, store->runtime().executor()));
  // Only the challenge goes into the address; the verifier is kept for the stored attempt.
  const PkcePair pair = KESTRO_CO_TRY(pkce_pair());
  url::Url address = KESTRO_CO_TRY(config.endpoint("auth/v1/user/identities/authorize"));
  // The server has to be prepared before this point because its loopback address is part of the
  // request.
  address.set_query_pairs({{"provider", provider},
                           {"redirect_to", server->loopback_url()},
                           {"code_challenge", pair.challenge},
                           {"code_challenge_method", "s256"},
                           {"skip_http_redirect", "true"}});
  auto asking = auth_request(store->client(), config, "GET", address.href(), call.transport.access_token, std::nullopt);
  auto asked = co_await std::move(asking);
  const json::Value reply = KESTRO_CO_TRY(std::move(asked));
  // The type is checked before get<std::string>() so that a reply of another shape becomes an
  // error code.
  if (!reply.is_object() || !reply.contains("url") || !reply.at("url").is_string()) {
    co_return Err(kInvalidAuthResponse);
  }
  // The address comes from a reply and is about to be opened in the user's browser, so it must
  // first prove to be on the chosen provider's host.
  const url::Url page = KESTRO_CO_TRY(provider_url(reply.at("url").get<std::string>(), provider));

  // The clock is read after the request, so time spent waiting for the service doesn't shorten the
  // attempt. A reading of 1000 gives an expiry of 1300.
  const std::uint64_t now = KESTRO_CO_TRY(now_seconds(store->clock()));
  const LoginAttempt attempt{std::nullopt, owner, pair.verifier, config.auth_redirect_uri, now + kBrowserAttemptLifetime};
  // The attempt is stored before the browser opens, so that a quick callback already finds the
  // verifier and the owner it must match.
  auto writing = write_credential(store, credentials, std::string(kLoginAttemptRecord), json::to_compact(attempt));
  auto written = co_await std::move(writing);
  KESTRO_CO_TRY(std::move(written));
  const Status opened = context.open_url ? context.open_url(page.href()) : Status(Err(kBrowserUnavailable));
  if (!opened.ok()) {
    // Without this removal the abandoned attempt would make the next link request fail as already
    // pending until it expired. If the removal itself fails, its error is returned instead of
    // kBrowserUnavailable.
    auto removing = remove_credential(store, credentials, std::string(kLoginAttemptRecord));
    auto removed = co_await std::move(removing);
    KESTRO_CO_TRY(std::move(removed));
    co_return Err(kBrowserUnavailable);
  }
  // The server is moved into the task, so this function must not use it afterwards.
  auto starting = start_callback_task(context, std::move(server));
  co_await std::move(starting);
  co_return json::Value(nullptr);
}

asio::awaitable<Result<json::Value>> account_update_email_locale(PlatformContext context, codec::Uuid owner,
                                                                 std::string locale) {
  if (!is_email_locale(locale)) co_return Err(kInvalidProfile);
  auto beginning = begin_owner_call(context, GateHold::kWork, owner);
  auto begun = co_await std::move(beginning);
  // Not const, unlike in the other commands, because its transport is moved into the request
  // below.
  OwnerCall call = KESTRO_CO_TRY(std::move(begun));
  json::Value body{{"locale", locale}};
  auto requesting = json_request(std::move(call.transport), "POST", "me/email-locale", std::move(body));
  co_return co_await std::move(requesting);
}

}  // namespace kestro::platform
