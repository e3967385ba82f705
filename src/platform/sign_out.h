// Sign-out: ends the account session on this computer in a way a crash cannot undo.
//
// account_logout stops the work that runs for the account (listen, a capture analysis, cloud
// actions), advances the session generation so that no older transport renews its token, asks
// the auth service to end the session, and forgets the account: the in-memory session, the
// credential records, account-cache.json and login-provider.json. Before it deletes a record it
// writes the sign-out marker (signed_out.h); while the marker is pending no token is handed out,
// and when the deletions did not complete the next start finishes them (resume_sign_out).
//
// It runs as a flow of the store's gate, claiming the account exclusively for at most 5 s of
// waiting for running account work.
//
// A crash before the marker leaves the account signed in (the server may already have ended its
// session, which the next renewal then finds); after the marker, the next start removes whatever
// records are left, then the marker. A sign-in that overtook an unfinished sign-out left the
// marker's text in the record "signed-out-superseded": that marker goes without touching the new
// account's records.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/account/errors.h"
#include "src/account/platform_store.h"
#include "src/platform/account_commands.h"
#include "src/platform/account_work_host.h"

namespace kestro::platform {

inline constexpr std::string_view kLogoutPath = "auth/v1/logout?scope=local";
// How long sign-out waits for a stopped listen session's cloud end, for running platform work,
// for an access token and for the server's reply.
inline constexpr std::chrono::seconds kListenEndWait{4};
inline constexpr std::chrono::seconds kSignOutWait{5};

inline constexpr std::string_view kLogoutOperation = "account_logout";
inline constexpr std::string_view kCouldNotStopWork = "Sign-out could not stop running work";
inline constexpr std::string_view kDidNotWaitForWork = "Sign-out did not wait for running work";
inline constexpr std::string_view kServerDidNotConfirm = "The server did not confirm sign-out";
inline constexpr std::string_view kNeitherRemovedNorRecorded =
    "Sign-out could neither remove the credentials nor record the sign-out";
inline constexpr std::string_view kResumeStillFailed = "The previous sign-out still could not remove the credentials";

// Called after each step of account_logout with the step's name ("work_stopped", "generation",
// "account_work", "session_lock", "server", "session_cleared", "marker", "credentials",
// "marker_cleared", "files", "callback_task", "startup_account", "event"); a test ends the
// process there to see what a crash at that point leaves behind.
using SignOutSteps = std::function<void(std::string_view step)>;

// The IPC command: null, or the error of the configuration, of the credential store, or
// ACCOUNT_EVENT_FAILED when only the "account-changed" event could not be sent.
asio::awaitable<Result<json::Value>> account_logout(PlatformContext context, SignOutSteps steps = {});

// The server call and the local deletion, in a flow of the gate: the first failure of the
// credential deletion, else success.
asio::awaitable<Status> sign_out(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                 SystemCredentials credentials, const SignOutSteps& steps = {});

// resume_sign_out: finishes a sign-out that an earlier run left pending (as a flow): removes the records
// unless a later sign-in superseded the marker, then the marker. A failure leaves both for the
// next start and is recorded as a notice. Emits nothing and leaves the account files alone.
asio::awaitable<void> resume_sign_out(std::shared_ptr<PlatformStore> store, PlatformConfig config);

}  // namespace kestro::platform
