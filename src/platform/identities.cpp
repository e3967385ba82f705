/*
 * Talks to the auth service on behalf of a signed-in account and checks that its answers concern
 * the expected one. Requests go through one function that adds the key and token and turns
 * failures into error codes; the status reader builds on it and compares the returned user id with
 * the owner. The remaining checks work on values alone, apart from the owner's transport, which
 * reads the account from the token itself. Account ids are compared as parsed UUIDs, not as text.
 */
#include "src/platform/identities.h"

#include <algorithm>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/account/errors.h"
#include "src/account/platform_store.h"
#include "src/account/tokens.h"

namespace kestro::platform {
namespace {

// The sign-in host each provider's authorization page lives on.
std::optional<std::string_view> provider_host(std::string_view provider) {
  if (provider == "apple") return "appleid.apple.com";
  if (provider == "azure") return "login.microsoftonline.com";
  if (provider == "google") return "accounts.google.com";
  return std::nullopt;
}

}  // namespace

std::string auth_status_error(int status) {
  if (status == 429) return std::string(kRateLimited);
  if (status >= 500 && status <= 599) return std::string(kAuthUnavailable);
  return std::string(kAuthFailed);
}

// The parameters are taken by value because an awaitable starts running only when awaited, by
// which time a caller's temporaries could be gone.
asio::awaitable<Result<json::Value>> auth_request(http::Client client, PlatformConfig config, std::string method,
                                                  std::string path, std::string access_token,
                                                  std::optional<json::Value> body) {
  const url::Url address = KESTRO_CO_TRY(config.endpoint(path));
  http::Request request;
  request.method = method;
  request.url = address.href();
  request.headers.emplace_back("apikey", config.publishable_key);
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write_compact(*body);
  }
  request.timeout = kAuthServiceTimeout;
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  // Every send failure, a timeout included, is reported as the same network code, so callers can't
  // tell the causes apart.
  if (!sent.ok()) co_return Err(kNetworkUnavailable);
  if (sent->status() < 200 || sent->status() > 299) co_return Err(auth_status_error(sent->status()));
  auto reading = read_json(std::move(sent).value());
  co_return co_await std::move(reading);
}

asio::awaitable<Result<IdentityStatus>> status(http::Client client, PlatformConfig config, std::string access_token,
                                               codec::Uuid owner) {
  auto asking = auth_request(std::move(client), std::move(config), "GET", "auth/v1/user", std::move(access_token),
                             std::nullopt);
  auto asked = co_await std::move(asking);
  const json::Value reply = KESTRO_CO_TRY(std::move(asked));
  auto user = json::from_value<AuthUser>(reply);
  if (!user.ok()) co_return Err(kInvalidAuthResponse);
  auto id = codec::Uuid::parse(user->id);
  if (!id.ok()) co_return Err(kInvalidAuthResponse);
  // The owner is compared before any field is copied, so another account's addresses and providers
  // never reach the result.
  if (*id != owner) co_return Err(kAccountChanged);
  IdentityStatus result;
  result.email = user->email;
  // An empty new_email means that no change is waiting, so it is left unset; callers can then test
  // pending_email for presence alone.
  if (user->new_email && !user->new_email->empty()) result.pending_email = user->new_email;
  for (const AuthIdentity& identity : user->identities) result.providers.push_back(identity.provider);
  // std::unique drops only neighbouring duplicates, so the sort must come first: google, apple,
  // google becomes apple, google, google and then apple, google.
  std::sort(result.providers.begin(), result.providers.end());
  result.providers.erase(std::unique(result.providers.begin(), result.providers.end()), result.providers.end());
  co_return result;
}

bool valid_email(std::string_view text) {
  // The limit counts UTF-8 bytes, not characters, and is tested first so that long input is never
  // converted. Validity is settled before the conversion below.
  if (text.size() > 320 || !text::is_valid_utf8(text)) return false;
  for (char16_t unit : text::utf8_to_utf16(text)) {
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    // Surrogate halves encode characters above U+FFFF, where Unicode has neither control
    // characters nor white space, so they need no check.
    if (surrogate) continue;
    if (unit <= 0x1F || (unit >= 0x7F && unit <= 0x9F) || text::is_whitespace(static_cast<char32_t>(unit))) {
      return false;
    }
  }
  const auto at = text.find('@');
  // Empty text leaves here through npos, before size() - 1 could wrap around. In "a@b" the sign is
  // at 1 and the last index is 2, so it passes; "a@" fails.
  if (at == std::string_view::npos || at == 0 || at == text.size() - 1) return false;
  return text.find('@', at + 1) == std::string_view::npos;
}

bool is_email_code(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<url::Url> provider_url(std::string_view text, std::string_view provider) {
  auto address = url::parse(text);
  if (!address.ok()) return Err(kInvalidAuthResponse);
  const auto host = provider_host(provider);
  if (!host) return Err(kInvalidAuthProvider);
  // The host must match in full, so neither a subdomain nor a longer name that merely contains the
  // provider's host is accepted.
  if (address->scheme() != "https" || !address->has_host() || address->hostname() != *host ||
      !address->username().empty() || !address->password().empty() || address->port().has_value() ||
      address->has_fragment()) {
    return Err(kInvalidAuthResponse);
  }
  return address;
}

Status validate_callback_owner(const std::optional<codec::Uuid>& expected, std::string_view user_id) {
  if (!expected) return {};
  auto id = codec::Uuid::parse(user_id);
  // An id that does not parse counts as a different account, so a malformed record can't pass as
  // the owner's.
  if (!id.ok() || *id != *expected) return Err(kAccountChanged);
  return {};
}

asio::awaitable<Result<PlatformTransport>> owner_transport(std::shared_ptr<PlatformStore> store, codec::Uuid owner) {
  auto making = transport(std::move(store));
  auto made = co_await std::move(making);
  PlatformTransport account = KESTRO_CO_TRY(std::move(made));
  // The account comes from the token's own "sub" claim, so this check needs no request to the user
  // endpoint.
  const auto sub = token_claim(account.access_token, "sub");
  if (!sub) co_return Err(kAuthRequired);
  auto id = codec::Uuid::parse(*sub);
  if (!id.ok()) co_return Err(kAuthRequired);
  if (*id != owner) co_return Err(kAccountChanged);
  co_return std::move(account);
}

}  // namespace kestro::platform
