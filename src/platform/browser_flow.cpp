// Browser sign-in: the commands, the authorization request and the completion of the callback.
#include <algorithm>
#include <system_error>

#include "base/codec/uuid.h"
#include "base/url/encoding.h"
#include "src/account/browser_callback.h"
#include "src/account/errors.h"
#include "src/account/tokens.h"
#include "src/platform/account_call.h"
#include "src/platform/account_commands.h"
#include "src/platform/browser_flow.h"
#include "src/platform/browser_sign_in.h"
#include "src/platform/identities.h"
#include "src/storage/local_storage.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

// Seconds from storing an attempt to its expiry. One stored at 1000 expires at 1300: 1299 is the
// last second accepted, as both checks treat now == expires_at as expired.
constexpr std::uint64_t kAttemptLifetime = 300;
// Counted in bytes after form decoding; a code of exactly 2048 bytes still passes.
constexpr std::size_t kCodeLimit = 2048;

// Space and tab pass too, and so does an empty text. A byte above 0x7E fails whether char is
// signed or not: as a negative value it misses the lower bound, as a positive one the upper.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// None means that the callback names no error at all; an empty "error=" is still an error and ends
// as kProviderAuthFailed. For a repeated name the first value counts.
std::optional<std::string> provider_callback_error(const url::FormPairs& pairs) {
  std::optional<std::string> error, error_code;
  for (const auto& [name, value] : pairs) {
    if (name == "error" && !error) error = value;
    if (name == "error_code" && !error_code) error_code = value;
  }
  if (!error && !error_code) return std::nullopt;
  // Both fields are searched for each word, so the order of the tests decides: error=access_denied
  // with error_code=identity_already_exists gives kIdentityAlreadyLinked, not kLoginCancelled.
  auto either = [&](std::string_view word) { return error == word || error_code == word; };
  if (either("identity_already_exists")) return std::string(kIdentityAlreadyLinked);
  if (either("user_cancelled_authorize") || either("user_cancelled_login") || either("access_denied")) {
    return std::string(kLoginCancelled);
  }
  return std::string(kProviderAuthFailed);
}

// Stores the provider together with the token's session id, which ties the record to this one
// session. The claim is read first, so a token without it leaves the disk untouched.
Status remember_login_provider(const PlatformContext& context, std::string_view access_token,
                               const std::string& provider) {
  auto session = token_claim(access_token, "session_id");
  if (!session) return Err(kMissingAuthSession);
  if (!context.data_directory) return Err(kStorageUnavailable);
  std::error_code error;
  // An existing directory is no error here; only a failure to create one sets the error code.
  std::filesystem::create_directories(*context.data_directory, error);
  if (error) return Err(kStorageUnavailable);
  const std::string text = json::write_compact(json::Value{{"session_id", *session}, {"provider", provider}});
  const auto path = *context.data_directory / kLoginProviderFile;
  // Through the atomic layer: a link planted at the file's name is replaced, never followed.
  if (!storage::write_atomic(path, text).ok()) return Err(kStorageUnavailable);
  return {};
}

// Outcomes that a user can cause, such as cancelling or coming back too late, are logged as a
// notice and the rest as a report. The windows get the bare code in both cases, and a failed emit
// is ignored because the sign-in has already failed.
void sign_in_callback_failed(const PlatformContext& context, const std::string& code) {
  const bool expected = code == kLoginCancelled || code == kIdentityAlreadyLinked || code == kLoginAttemptMissing ||
                        code == kLoginAttemptExpired;
  json::Value data{{"code", code}};
  if (expected) {
    telemetry::notice(kBrowserCallbackOperation, kSignInCouldNotComplete, data);
  } else {
    telemetry::report(kBrowserCallbackOperation, kSignInCouldNotComplete, data);
  }
  if (context.emit) (void)context.emit(kAccountErrorEvent, json::Value(code));
}

// The pending attempt's expiry, or none; a stale attempt and its server are cleared.
asio::awaitable<Result<std::optional<std::uint64_t>>> pending_login_attempt(std::shared_ptr<PlatformStore> store,
                                                                           SystemCredentials credentials) {
  auto reading = read_credential(store, credentials, std::string(kLoginAttemptRecord));
  auto read = co_await std::move(reading);
  const std::optional<std::string> stored = KESTRO_CO_TRY(std::move(read));
  // Without a record the server is not touched, which is why account_sign_in stops it itself
  // before preparing a new one.
  if (!stored) co_return std::optional<std::uint64_t>();
  auto asking = store->callback().is_listening();
  const bool listening = co_await std::move(asking);
  const std::uint64_t now = KESTRO_CO_TRY(now_seconds(store->clock()));
  auto attempt = json::from_text<LoginAttempt>(*stored);
  // An attempt is pending only if its record parses, the callback server listens and the time is
  // not up. A record that outlived its server can no longer be completed, so it is cleared like an
  // expired or unreadable one.
  if (attempt.ok() && listening && now < attempt->expires_at) co_return std::optional<std::uint64_t>(attempt->expires_at);
  auto removing = remove_credential(store, credentials, std::string(kLoginAttemptRecord));
  auto removed = co_await std::move(removing);
  // A failed removal ends the check with its error, before the server is stopped.
  KESTRO_CO_TRY(std::move(removed));
  auto stopping = store->callback().stop();
  co_await std::move(stopping);
  co_return std::optional<std::uint64_t>();
}

// The authorization request: the provider's page the service redirects to.
asio::awaitable<Result<url::Url>> authorization_page(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                     std::string provider, std::string redirect_to,
                                                     std::string challenge) {
  url::Url address = KESTRO_CO_TRY(config.endpoint("auth/v1/authorize"));
  address.set_query_pairs({{"provider", provider},
                            {"redirect_to", redirect_to},
                            {"code_challenge", challenge},
                            {"code_challenge_method", "s256"}});
  http::Request request;
  request.method = "GET";
  request.url = address.href();
  request.headers.emplace_back("apikey", config.publishable_key);
  request.timeout = kAuthServiceTimeout;
  auto sending = store->client().send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Err(kNetworkUnavailable);
  const int status = sent->status();
  // The redirect itself is the answer wanted, so even a 200 counts as a failure here.
  if (status < 300 || status > 399) co_return Err(auth_status_error(status));
  auto location = sent->header("location");
  if (!location || !visible_ascii(*location)) co_return Err(kInvalidAuthResponse);
  co_return provider_url(*location, provider);
}

// A coroutine of its own, so that context and callback live in its frame. Were the lambda in
// callback_task the coroutine, its captures would stay in the lambda object and could be gone when
// the coroutine resumes.
asio::awaitable<Status> completion_handler(PlatformContext context, url::Url callback) {
  auto completing = complete_callback(std::move(context), std::move(callback));
  co_return co_await std::move(completing);
}

// The callback server's task: serve, then tell the windows and bring the workspace forward.
asio::awaitable<void> callback_task(PlatformContext context, std::shared_ptr<BrowserCallback> server) {
  std::function<asio::awaitable<Status>(url::Url)> handler = [context](url::Url callback) {
    return completion_handler(context, std::move(callback));
  };
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return;
  auto serving = serve(std::move(server), std::move(handler), store->tasks());
  auto served = co_await std::move(serving);
  // An empty result means there is no outcome to tell: no error is sent and no window is brought
  // forward. With an outcome, the window is presented after failure as well as success.
  if (!served) co_return;
  if (!served->ok()) sign_in_callback_failed(context, served->error());
  if (context.present_main_window) context.present_main_window();
}

}  // namespace

// Compares each part of the address with the configured redirect except the query, which carries
// the answer.
Result<std::string> callback_code(const url::Url& callback, const url::Url& redirect_uri) {
  if (callback.scheme() != redirect_uri.scheme() || callback.hostname() != redirect_uri.hostname() ||
      callback.has_host() != redirect_uri.has_host() || callback.path() != redirect_uri.path() ||
      callback.port() != redirect_uri.port() || !callback.username().empty() || !callback.password().empty() ||
      callback.has_fragment()) {
    return Err(kInvalidAuthCallback);
  }
  const url::FormPairs pairs = callback.has_query() ? url::form_decode(callback.query()) : url::FormPairs{};
  // Must come before the one-pair rule below, because an error callback may carry several pairs
  // and would otherwise be reported as kInvalidAuthCallback.
  if (auto error = provider_callback_error(pairs)) return Err(std::move(*error));
  // "?code=abc" yields "abc", while "?code=abc&state=x" is refused for its second pair. A callback
  // without a query has no pairs and fails here as well.
  if (pairs.size() != 1 || pairs[0].first != "code" || pairs[0].second.empty() || pairs[0].second.size() > kCodeLimit) {
    return Err(kInvalidAuthCallback);
  }
  return pairs[0].second;
}

// The order matters: the server is prepared first because its loopback address goes into the
// authorization request, the attempt is stored before the browser opens so that the callback can
// find it, and the server's task starts last.
asio::awaitable<Result<void>> account_sign_in(PlatformContext context, std::string provider) {
  if (!is_oauth_provider(provider)) co_return Err(kInvalidAuthProvider);
  auto beginning = begin_account_call(context, GateHold::kFlow);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  const std::shared_ptr<PlatformStore>& store = call.store;
  const PlatformConfig& config = call.config;
  SystemCredentials credentials = store->credentials(config);
  auto checking = pending_login_attempt(store, credentials);
  auto checked = co_await std::move(checking);
  const std::optional<std::uint64_t> pending = KESTRO_CO_TRY(std::move(checked));
  if (pending) co_return Err(kLoginAlreadyPending);
  // Needed even though nothing is pending: the check above returns early when there is no record
  // and leaves a server that still runs as it was.
  auto stopping = store->callback().stop();
  co_await std::move(stopping);
  std::shared_ptr<BrowserCallback> server =
      KESTRO_CO_TRY(BrowserCallback::prepare(config, store->runtime().executor(), context.callback_ports));
  const PkcePair pair = KESTRO_CO_TRY(pkce_pair());
  auto asking = authorization_page(store, config, provider, server->loopback_url(), pair.challenge);
  auto asked = co_await std::move(asking);
  const url::Url page = KESTRO_CO_TRY(std::move(asked));
  // Read after the authorization request, so the time spent waiting for the service does not
  // shorten the attempt's 300 seconds.
  const std::uint64_t now = KESTRO_CO_TRY(now_seconds(store->clock()));
  // The empty second field is the owner. Without one, complete_callback skips confirming the
  // current account and remembers the provider instead.
  LoginAttempt attempt{provider, std::nullopt, pair.verifier, config.auth_redirect_uri, now + kAttemptLifetime};
  auto writing = write_credential(store, credentials, std::string(kLoginAttemptRecord), json::to_compact(attempt));
  auto written = co_await std::move(writing);
  KESTRO_CO_TRY(std::move(written));
  const Status opened = context.open_url ? context.open_url(page.href()) : Status(Err(kBrowserUnavailable));
  if (!opened.ok()) {
    // With no browser page no callback will come, so the record is taken back. If that fails, the
    // removal's error is returned in place of kBrowserUnavailable.
    auto removing = remove_credential(store, credentials, std::string(kLoginAttemptRecord));
    auto removed = co_await std::move(removing);
    KESTRO_CO_TRY(std::move(removed));
    co_return Err(kBrowserUnavailable);
  }
  auto task = callback_task(context, std::move(server));
  auto starting = store->callback().start(store->runtime(), std::move(task));
  co_await std::move(starting);
  co_return Result<void>{};
}

// Replies null or the expiry in seconds. It is more than a query: a stale attempt is removed and
// its server stopped on the way, hence the flow's hold on the gate.
asio::awaitable<Result<json::Value>> account_login_status(PlatformContext context) {
  auto beginning = begin_account_call(context, GateHold::kFlow);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto checking = pending_login_attempt(call.store, call.store->credentials(call.config));
  auto checked = co_await std::move(checking);
  const std::optional<std::uint64_t> pending = KESTRO_CO_TRY(std::move(checked));
  if (!pending) co_return json::Value(nullptr);
  co_return json::Value(*pending);
}

// The record goes first; if it cannot be removed, the error is returned and the server keeps
// running.
asio::awaitable<Result<void>> account_cancel_login(PlatformContext context) {
  auto beginning = begin_account_call(context, GateHold::kFlow);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto removing = remove_credential(call.store, call.store->credentials(call.config), std::string(kLoginAttemptRecord));
  auto removed = co_await std::move(removing);
  KESTRO_CO_TRY(std::move(removed));
  auto stopping = call.store->callback().stop();
  co_await std::move(stopping);
  co_return Result<void>{};
}

asio::awaitable<Status> complete_callback(PlatformContext context, url::Url callback) {
  // Begins without a hold on the gate, because the function takes the change claim itself further
  // down, once the callback has been parsed.
  auto beginning = begin_account_call(context, GateHold::kNone);
  auto begun = co_await std::move(beginning);
  AccountCall call = KESTRO_CO_TRY(std::move(begun));
  const std::shared_ptr<PlatformStore>& store = call.store;
  const PlatformConfig& config = call.config;
  auto redirect = url::parse(config.auth_redirect_uri);
  if (!redirect.ok()) co_return Err(kInvalidAuthCallback);
  auto code = callback_code(callback, *redirect);
  // A refused callback does not return here. Its error travels as the outcome into
  // consume_callback, so it is handled together with the stored attempt.
  const CallbackOutcome outcome = code.ok() ? CallbackOutcome::code(*code) : CallbackOutcome::error(code.error());

  // Held until the coroutine ends, so consuming the attempt, storing the session and announcing
  // the account form one change to other users of the gate.
  auto changing = co_await store->gate().change();
  SystemCredentials credentials = store->credentials(config);
  CredentialWork<ConsumedLogin> consume = [outcome](const SystemCredentials& s) { return consume_callback(s, outcome); };
  auto consuming = with_credentials<ConsumedLogin>(store, credentials, std::move(consume));
  auto consumed = co_await std::move(consuming);
  const ConsumedLogin login = KESTRO_CO_TRY(std::move(consumed));
  const LoginAttempt& attempt = login.attempt;
  const std::uint64_t now = KESTRO_CO_TRY(now_seconds(store->clock()));
  // The attempt keeps the redirect it was made for, so one stored under a different configured
  // redirect is refused just like one whose time is up.
  if (now >= attempt.expires_at || attempt.redirect != config.auth_redirect_uri) {
    co_return Err(kLoginAttemptExpired);
  }
  // An attempt bound to an owner needs that account's transport before the code is exchanged; if
  // this fails, no token request is sent.
  if (attempt.owner) {
    auto confirming = owner_transport(store, *attempt.owner);
    auto confirmed = co_await std::move(confirming);
    KESTRO_CO_TRY(std::move(confirmed));
  }
  json::Value body{{"auth_code", login.code}, {"code_verifier", attempt.verifier}};
  auto posting = auth_post(store, config, "auth/v1/token?grant_type=pkce", std::move(body));
  auto posted = co_await std::move(posting);
  http::Response response = KESTRO_CO_TRY(std::move(posted));
  // The reply may be at most 1 << 20 = 1,048,576 bytes; a failed read is reported as an invalid
  // response.
  auto reading = response.read_all(1 << 20);
  auto text = co_await std::move(reading);
  if (!text.ok()) co_return Err(kInvalidAuthResponse);
  auto grant = json::from_text<TokenResponse>(*text);
  if (!grant.ok()) co_return Err(kInvalidAuthResponse);
  // The user is known only from the grant, so the owner is compared here, before the provider file
  // or the session is written.
  KESTRO_CO_TRY(validate_callback_owner(attempt.owner, grant->user.id));
  if (!attempt.owner && attempt.provider) {
    // Only logged on failure, as the session can be stored without it. It has to run before
    // persist_session, which takes the grant and its access token by move.
    if (!remember_login_provider(context, grant->access_token, *attempt.provider).ok()) {
      telemetry::log_error(kCouldNotSaveProviderIndicator);
    }
  }
  auto persisting = persist_session(store, credentials, std::move(grant).value());
  auto persisted = co_await std::move(persisting);
  const Session session = KESTRO_CO_TRY(std::move(persisted));
  // Runs only once the session is stored, so an earlier failure leaves the startup account as it
  // was.
  store->discard_startup_account();
  // The session is already stored at this point: kAccountEventFailed says that the windows were
  // not told and does not undo the sign-in. A context without an emit hook counts as success.
  if (context.emit && !context.emit(kAccountChangedEvent, json::to_value(session.user)).ok()) {
    co_return Err(kAccountEventFailed);
  }
  co_return Status{};
}

// Gives other sources the same check that account_sign_in makes, including its side effect of
// clearing a stale attempt and stopping the server.
asio::awaitable<Result<std::optional<std::uint64_t>>> pending_browser_attempt(std::shared_ptr<PlatformStore> store,
                                                                              SystemCredentials credentials) {
  auto checking = pending_login_attempt(std::move(store), std::move(credentials));
  co_return co_await std::move(checking);
}

// Starts the same task as account_sign_in, so a flow begun elsewhere ends with the same error
// event and window handling. The caller supplies a prepared server and must already have stored
// the attempt that complete_callback will consume.
asio::awaitable<void> start_callback_task(PlatformContext context, std::shared_ptr<BrowserCallback> server) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  auto task = callback_task(context, std::move(server));
  auto starting = store->callback().start(store->runtime(), std::move(task));
  co_await std::move(starting);
}

}  // namespace kestro::platform
