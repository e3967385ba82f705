// The account commands, as the router takes them, and the account record they show.
//
//   account_session              the signed-in user's id (renewing the token when due)
//   account_cached               the last account record from account-cache.json, while its
//                                account owns the local history; else null
//   account_me                   the account record from the platform ("me"), with
//                                login_provider; the start-up request's reply is used once
//   account_local_history_owner  the owner of the local history, or null
//
// Bodies of the account platform's commands that are not built yet answer that the command is
// not available; their parameters are decoded as the real bodies will decode them.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/thread_mutex.h"
#include "base/json/json.h"
#include "src/commands/command.h"
#include "src/account/browser_callback.h"
#include "src/platform/account_work_host.h"
#include "src/account/platform_store.h"

namespace kestro::platform {

inline constexpr const char* kAccountCacheFile = "account-cache.json";
inline constexpr const char* kLoginProviderFile = "login-provider.json";
inline constexpr const char* kInstallationReportedFile = "installation-reported";
inline constexpr std::chrono::seconds kInstallationReportTimeout{15};

class AccountDeletionHost;

// Where the commands find the store, which setup creates after the command list is built.
class PlatformStoreCell {
 public:
  void set(std::shared_ptr<PlatformStore> store) {
    ThreadLock lock(mutex_);
    if (!store_) store_ = std::move(store);
  }
  std::shared_ptr<PlatformStore> get() const {
    ThreadLock lock(mutex_);
    return store_;
  }

 private:
  mutable ThreadMutex mutex_;  // guards store_
  std::shared_ptr<PlatformStore> store_ KESTRO_GUARDED_BY(mutex_);
};

struct PlatformContext {
  std::shared_ptr<PlatformStoreCell> store;
  // The application data directory; none when it cannot be resolved (the files count as absent).
  std::optional<std::filesystem::path> data_directory;
  // Sends an event to every window; the framework's error text when it cannot.
  std::function<Status(std::string_view event, const json::Value& payload)> emit;
  // Opens a URL in the default browser.
  std::function<Status(std::string_view url)> open_url;
  // Shows the workspace window "main" and gives it focus, when it exists (errors ignored).
  std::function<void()> present_main_window;
  // The loopback ports browser sign-in tries for its callback, in order. Tests that run side by
  // side give 0 (any free port) so that they never compete for the fixed ones.
  std::vector<std::uint16_t> callback_ports{kCallbackPorts.begin(), kCallbackPorts.end()};
  // The features that work for the account, which sign-out stops.
  std::shared_ptr<AccountWorkHost> account_work = nullptr;
  // What account deletion's local clean-up needs of the application (account_deletion.h).
  std::shared_ptr<AccountDeletionHost> deletion = nullptr;
};

// The store the cell holds, or null before setup created it.
inline std::shared_ptr<PlatformStore> store_of(const PlatformContext& context) {
  return context.store ? context.store->get() : nullptr;
}

// The languages the auth service writes its e-mails in.
inline constexpr std::array<std::string_view, 10> kEmailLocales = {"en", "de", "es", "fr", "it",
                                                                  "ja", "ko", "nl", "pt", "zh"};

// Browser sign-in (PKCE through the loopback callback server). account_sign_in opens the
// provider's page once the attempt is stored; the callback server completes it: "account-changed"
// on success, "account-error" with the code otherwise. account_login_status answers the pending
// attempt's expiry (Unix seconds) or null; account_cancel_login ends it.
asio::awaitable<Result<void>> account_sign_in(PlatformContext context, std::string provider);
asio::awaitable<Result<json::Value>> account_login_status(PlatformContext context);
asio::awaitable<Result<void>> account_cancel_login(PlatformContext context);
// The completion of a browser callback (the server's handler).
asio::awaitable<Status> complete_callback(PlatformContext context, url::Url callback);
// The code a callback brings: the callback must be the redirect URI (scheme, host, path, port; no
// credentials or fragment) with exactly one parameter "code" of 1 to 2048 bytes; a provider's
// error becomes LOGIN_CANCELLED, IDENTITY_ALREADY_LINKED or PROVIDER_AUTH_FAILED.
Result<std::string> callback_code(const url::Url& callback, const url::Url& redirect_uri);

// E-mail code sign-in. account_send_otp asks the auth service to mail a code to the trimmed
// address (creating the account when there is none) in `locale` ("en" when absent; one of en, de,
// es, fr, it, ja, ko, nl, pt, zh, else INVALID_PROFILE); INVALID_EMAIL for an address that is
// empty, longer than 320 bytes or holds white space. account_verify_otp signs in with the code:
// the session is stored, a pending browser sign-in removed, "account-changed" emitted, and the
// user replied.
asio::awaitable<Result<void>> account_send_otp(PlatformContext context, std::string email,
                                               std::optional<std::string> locale);
asio::awaitable<Result<AccountUser>> account_verify_otp(PlatformContext context, std::string email,
                                                        std::string code);

asio::awaitable<Result<std::string>> account_session(PlatformContext context);
asio::awaitable<Result<json::Value>> account_cached(PlatformContext context);
asio::awaitable<Result<json::Value>> account_me(PlatformContext context);
asio::awaitable<Result<json::Value>> account_local_history_owner(PlatformContext context);

// PlatformStore::request: a JSON request for the account, as account work of the gate.
asio::awaitable<Result<json::Value>> request(std::shared_ptr<PlatformStore> store, std::string method,
                                             std::string path, std::optional<json::Value> body);
// The start-up account request (GET "me"), whose reply the first account_me takes over.
asio::awaitable<Result<json::Value>> prewarm_account(std::shared_ptr<PlatformStore> store);
// Reports this installation once ("me/installation"); the marker file ends it for good.
asio::awaitable<void> record_installation(PlatformContext context);

// The provider the remembered sign-in names for the session of `access_token`: the file's
// provider when its session_id is the token's and it is one the browser sign-in offers
// (is_oauth_provider); none otherwise.
std::optional<std::string> matching_login_provider(std::string_view access_token, const json::Value& remembered);

void write_account_cache(const PlatformContext& context, const json::Value& record);
void remove_account_cache(const PlatformContext& context);

std::vector<app::Command> commands(PlatformContext context);

}  // namespace kestro::platform
