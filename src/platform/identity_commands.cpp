#include "src/platform/identity_commands.h"

// GCC 12 pairs Asio's sized coroutine-frame operator delete with the wrong operator new after
// inlining some coroutine frames and warns (GCC bug 109224, fixed in GCC 13); the pair is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text/unicode.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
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
  if (reply.is_object() && reply.contains("access_token")) {
    auto grant = json::from_value<TokenResponse>(reply);
    if (!grant.ok()) co_return Err(std::string(kInvalidAuthResponse));
    const Status owned = validate_callback_owner(owner, grant->user.id);
    if (!owned.ok()) co_return Err(owned.error());
    auto persist_session_call = persist_session(store, store->credentials(config), std::move(grant).value());
    auto session = co_await std::move(persist_session_call);
    if (!session.ok()) co_return Err(std::move(session).error());
  }
  auto access_token_call = access_token(store, config);
  auto current = co_await std::move(access_token_call);
  if (!current.ok()) co_return Err(std::move(current).error());
  auto status_call = status(store->client(), config, *current, owner);
  co_return co_await std::move(status_call);
}

}  // namespace

bool is_email_locale(std::string_view locale) {
  return std::find(kEmailLocales.begin(), kEmailLocales.end(), locale) != kEmailLocales.end();
}

bool is_email_code(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

asio::awaitable<Result<json::Value>> account_identity_status(PlatformContext context, codec::Uuid owner) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto shared = co_await store->gate().work();
  auto owner_transport_call = owner_transport(store, owner);
  auto made = co_await std::move(owner_transport_call);
  if (!made.ok()) co_return Err(std::move(made).error());
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());
  auto status_call = status(store->client(), *config, made->access_token, owner);
  auto read = co_await std::move(status_call);
  if (!read.ok()) co_return Err(std::move(read).error());
  co_return json::to_value(*read);
}

asio::awaitable<Result<json::Value>> account_change_email(PlatformContext context, codec::Uuid owner,
                                                          std::string email) {
  const std::string address = trimmed(email);
  if (!valid_email(address)) co_return Err(std::string(kInvalidEmail));
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto changing = co_await store->gate().change();
  auto owner_transport_call = owner_transport(store, owner);
  auto made = co_await std::move(owner_transport_call);
  if (!made.ok()) co_return Err(std::move(made).error());
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());

  json::Value body{{"email", address}};
  auto auth_request_call = auth_request(store->client(), *config, "PUT", "auth/v1/user", made->access_token, body);
  auto changed = co_await std::move(auth_request_call);
  if (!changed.ok()) co_return Err(std::move(changed).error());
  auto status_call = status(store->client(), *config, made->access_token, owner);
  auto read = co_await std::move(status_call);
  if (!read.ok()) co_return Err(std::move(read).error());
  co_return json::to_value(*read);
}

asio::awaitable<Result<json::Value>> account_confirm_email(PlatformContext context, codec::Uuid owner,
                                                           std::string email, std::string code) {
  const std::string address = trimmed(email);
  const std::string token = trimmed(code);
  if (!valid_email(address) || !is_email_code(token)) co_return Err(std::string(kAuthFailed));
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto changing = co_await store->gate().change();
  auto owner_transport_call = owner_transport(store, owner);
  auto made = co_await std::move(owner_transport_call);
  if (!made.ok()) co_return Err(std::move(made).error());
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());

  // A code may confirm the change from either address: the old one or the one waiting.
  auto status_call = status(store->client(), *config, made->access_token, owner);
  auto before = co_await std::move(status_call);
  if (!before.ok()) co_return Err(std::move(before).error());
  if (!before->pending_email || (address != before->email && address != *before->pending_email)) {
    co_return Err(std::string(kEmailChangeNotPending));
  }

  json::Value body{{"email", address}, {"token", token}, {"type", "email_change"}};
  auto auth_request_call = auth_request(store->client(), *config, "POST", "auth/v1/verify", made->access_token, body);
  auto verified = co_await std::move(auth_request_call);
  if (!verified.ok()) co_return Err(std::move(verified).error());

  // The address has changed from here on, whatever fails later: the windows hear of it either way.
  auto status_after_verification_call = status_after_verification(store, *config, owner, std::move(verified).value());
  auto after = co_await std::move(status_after_verification_call);

  const Status emitted = context.emit ? context.emit(kAccountProfileChangedEvent, nullptr)
                                      : Status(Err(std::string(kAccountEventFailed)));
  if (!after.ok()) co_return Err(std::move(after).error());
  if (!emitted.ok()) co_return Err(std::string(kAccountEventFailed));
  co_return json::to_value(*after);
}

asio::awaitable<Result<json::Value>> account_link_identity(PlatformContext context, codec::Uuid owner,
                                                           std::string provider) {
  if (!is_oauth_provider(provider)) co_return Err(std::string(kInvalidAuthProvider));
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto changing = co_await store->gate().change();
  auto owner_transport_call = owner_transport(store, owner);
  auto made = co_await std::move(owner_transport_call);
  if (!made.ok()) co_return Err(std::move(made).error());
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());
  SystemCredentials credentials = store->credentials(*config);

  auto pending_browser_attempt_call = pending_browser_attempt(store, credentials);
  auto pending = co_await std::move(pending_browser_attempt_call);
  if (!pending.ok()) co_return Err(std::move(pending).error());
  if (*pending) co_return Err(std::string(kLoginAlreadyPending));

  // The prepared server is closed when anything below fails before its task starts.
  co_await store->callback().stop();
  auto server = BrowserCallback::prepare(*config, store->runtime().executor());
  if (!server.ok()) co_return Err(std::move(server).error());
  auto pair = pkce_pair();
  if (!pair.ok()) co_return Err(std::move(pair).error());
  auto address = config->endpoint("auth/v1/user/identities/authorize");
  if (!address.ok()) co_return Err(std::move(address).error());
  address->set_query_pairs({{"provider", provider},
                            {"redirect_to", (*server)->loopback_url()},
                            {"code_challenge", pair->challenge},
                            {"code_challenge_method", "s256"},
                            {"skip_http_redirect", "true"}});
  auto auth_request_call =
      auth_request(store->client(), *config, "GET", address->href(), made->access_token, std::nullopt);
  auto reply = co_await std::move(auth_request_call);
  if (!reply.ok()) co_return Err(std::move(reply).error());
  if (!reply->is_object() || !reply->contains("url") || !reply->at("url").is_string()) {
    co_return Err(std::string(kInvalidAuthResponse));
  }
  auto page = provider_url(reply->at("url").get<std::string>(), provider);
  if (!page.ok()) co_return Err(std::move(page).error());

  auto now = now_seconds(store->clock());
  if (!now.ok()) co_return Err(std::move(now).error());
  const LoginAttempt attempt{std::nullopt, owner, pair->verifier, config->auth_redirect_uri,
                             *now + kBrowserAttemptLifetime};
  auto write_credential_call =
      write_credential(store, credentials, std::string(kLoginAttemptRecord), json::to_compact(attempt));
  auto written = co_await std::move(write_credential_call);
  if (!written.ok()) co_return Err(std::move(written).error());
  const Status opened = context.open_url ? context.open_url(page->href()) : Status(Err(std::string(kBrowserUnavailable)));
  if (!opened.ok()) {
    auto remove_credential_call = remove_credential(store, credentials, std::string(kLoginAttemptRecord));
    auto removed = co_await std::move(remove_credential_call);
    if (!removed.ok()) co_return Err(std::move(removed).error());
    co_return Err(std::string(kBrowserUnavailable));
  }
  auto start_callback_task_call = start_callback_task(context, std::move(server).value());
  co_await std::move(start_callback_task_call);
  co_return json::Value(nullptr);
}

asio::awaitable<Result<json::Value>> account_update_email_locale(PlatformContext context, codec::Uuid owner,
                                                                 std::string locale) {
  if (!is_email_locale(locale)) co_return Err(std::string(kInvalidProfile));
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto shared = co_await store->gate().work();
  auto owner_transport_call = owner_transport(store, owner);
  auto made = co_await std::move(owner_transport_call);
  if (!made.ok()) co_return Err(std::move(made).error());
  json::Value body{{"locale", locale}};
  auto json_request_call = json_request(std::move(made).value(), "POST", "me/email-locale", std::move(body));
  co_return co_await std::move(json_request_call);
}

}  // namespace kestro::platform
