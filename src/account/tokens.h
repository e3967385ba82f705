// The auth service's replies and the small token utilities: the user and token-grant records,
// the classification of refresh rejections, and claims read from an access token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace kestro::platform {

// The signed-in user: the payload of "account-changed" and the reply of the sign-in commands.
struct AccountUser {
  std::string id;
  std::optional<std::string> email;

  static constexpr auto describe() {
    using U = AccountUser;
    return json::record("AccountUser", json::field(&U::id, "id"), json::field(&U::email, "email"));
  }
  bool operator==(const AccountUser&) const = default;
};

// The auth service's reply to a token grant.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  AccountUser user;

  static constexpr auto describe() {
    using T = TokenResponse;
    return json::record("TokenResponse", json::field(&T::access_token, "access_token"),
                        json::field(&T::refresh_token, "refresh_token"), json::field(&T::expires_in, "expires_in"),
                        json::field(&T::user, "user"));
  }
};

// Whether a refresh rejection's body says the refresh token is gone for good (the account is then
// signed out locally): one of the auth service's final `error_code` values, or the older form
// {"error": "invalid_grant", "error_description": "... invalid refresh token ..."}.
bool refresh_rejection_is_final(std::string_view body);

// The string claim `claim` of a JWT-shaped token (the payload: base64url without padding, JSON);
// none on any failure. No signature is checked: the token is ours and only compared or shown.
std::optional<std::string> token_claim(std::string_view token, std::string_view claim);

// Succeeds when both tokens name the same "sub", or neither names one; else kAccountChanged.
Status same_account(std::string_view a, std::string_view b);

// Whole seconds since the Unix epoch; kInvalidSystemTime before it.
Result<std::uint64_t> now_seconds(const time::Clock& clock);

}  // namespace kestro::platform
