// Authenticated requests to the hosted auth service and the checks the account-changing flows
// share: the signed-in user's identity status, that a command still acts for the account the
// front end named, e-mail addresses, provider authorization addresses, and the owner of a new
// session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/url/url.h"
#include "src/account/platform_config.h"
#include "src/account/platform_http.h"

namespace kestro::platform {

inline constexpr std::string_view kInvalidAuthProvider = "INVALID_AUTH_PROVIDER";
inline constexpr std::chrono::seconds kAuthServiceTimeout{20};

struct AuthIdentity {
  std::string provider;
  static constexpr auto describe() {
    return json::record("AuthIdentity", json::field(&AuthIdentity::provider, "provider"));
  }
};

// The auth service's user record (GET auth/v1/user); other keys are ignored.
struct AuthUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> new_email;
  std::vector<AuthIdentity> identities;
  static constexpr auto describe() {
    using U = AuthUser;
    return json::record("AuthUser", json::field(&U::id, "id"), json::field(&U::email, "email"),
                        json::field(&U::new_email, "new_email"), json::field(&U::identities, "identities").optional());
  }
};

// The reply of the identity and e-mail commands.
struct IdentityStatus {
  std::optional<std::string> email;
  std::optional<std::string> pending_email;
  std::vector<std::string> providers;  // sorted by bytes, without duplicates
  static constexpr auto describe() {
    using S = IdentityStatus;
    return json::record("IdentityStatus", json::field(&S::email, "email"),
                        json::field(&S::pending_email, "pending_email"), json::field(&S::providers, "providers"));
  }
};

// 429: RATE_LIMITED; 5xx: AUTH_UNAVAILABLE; any other: AUTH_FAILED.
std::string auth_status_error(int status);

// A request to the auth service with the key and the bearer token, limited to 20 s; the JSON
// reply, or a code (a failed status is mapped without reading the body).
asio::awaitable<Result<json::Value>> auth_request(http::Client client, PlatformConfig config, std::string method,
                                                  std::string path, std::string access_token,
                                                  std::optional<json::Value> body);

// The identity status of the signed-in user; ACCOUNT_CHANGED when the record names another
// account than `owner`.
asio::awaitable<Result<IdentityStatus>> status(http::Client client, PlatformConfig config, std::string access_token,
                                               codec::Uuid owner);

// At most 320 bytes, no white space or control character, one "@" that is neither first nor last.
bool valid_email(std::string_view text);

// A code the auth service e-mails: exactly six ASCII digits.
bool is_email_code(std::string_view code);

// The provider's authorization address: https on exactly the provider's sign-in host, without
// user name, password, port or fragment. INVALID_AUTH_RESPONSE otherwise; INVALID_AUTH_PROVIDER for
// a provider it does not know.
Result<url::Url> provider_url(std::string_view text, std::string_view provider);

// With an expected owner, `user_id` must be that UUID (else ACCOUNT_CHANGED); without, anything
// passes.
Status validate_callback_owner(const std::optional<codec::Uuid>& expected, std::string_view user_id);

// A transport whose token belongs to `owner`: AUTH_REQUIRED when it names no account,
// ACCOUNT_CHANGED when it names another.
asio::awaitable<Result<PlatformTransport>> owner_transport(std::shared_ptr<PlatformStore> store, codec::Uuid owner);

}  // namespace kestro::platform
