// The commands that show and change how the signed-in account is reached: its identity status
// (e-mail address, an e-mail change waiting for confirmation, linked providers), a change of the
// e-mail address and its confirmation with the e-mailed six-digit code, and the language of the
// e-mails the platform sends. Each names the account it acts for (`owner`) and refuses with
// ACCOUNT_CHANGED when another account is signed in; input checks come before any lock or request.
//
// The gate hold of each (platform_store.h): account work, or a flow that claims the account.
//
//   account_identity_status      account work    the IdentityStatus
//   account_change_email         claiming flow   the status after the request
//   account_confirm_email        claiming flow   the status after the confirmation,
//                                                "account-profile-changed" emitted
//   account_update_email_locale  account work    the platform's reply, unchanged
//   account_link_identity        claiming flow   null once the browser shows the provider; the
//                                                loopback callback completes the link later
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/platform/account_commands.h"

namespace kestro::platform {

inline constexpr std::string_view kAccountProfileChangedEvent = "account-profile-changed";
inline constexpr std::string_view kEmailChangeNotPending = "EMAIL_CHANGE_NOT_PENDING";

// Exactly one of the ten two-letter languages of the platform's e-mails.
bool is_email_locale(std::string_view locale);

asio::awaitable<Result<json::Value>> account_identity_status(PlatformContext context, codec::Uuid owner);
asio::awaitable<Result<json::Value>> account_change_email(PlatformContext context, codec::Uuid owner,
                                                          std::string email);
// A successful verification changed the address: "account-profile-changed" is emitted even when
// reading the status afterwards fails, and the reply is then that error.
asio::awaitable<Result<json::Value>> account_confirm_email(PlatformContext context, codec::Uuid owner,
                                                           std::string email, std::string code);
// Links the provider ("apple", "azure" or "google") through the browser: a pending attempt that
// names the owner is stored, the provider's page opened and the callback server started. The
// completion requires the new session to be the owner's. LOGIN_ALREADY_PENDING while a sign-in or
// another link waits; BROWSER_UNAVAILABLE (the attempt removed again) when no browser opens.
asio::awaitable<Result<json::Value>> account_link_identity(PlatformContext context, codec::Uuid owner,
                                                           std::string provider);
asio::awaitable<Result<json::Value>> account_update_email_locale(PlatformContext context, codec::Uuid owner,
                                                                 std::string locale);

}  // namespace kestro::platform
