// Account deletion: a protocol with the platform, carried across restarts by a receipt kept in the
// credential store.
//
//   account_deletion_code     e-mails a one-time code to the account's address
//   account_confirm_deletion  checks the code with the auth service, writes the receipt, asks the
//                             platform to delete the account ("me/deletions"), then removes the
//                             account's sign-in records from this computer
//   account_deletion_status   asks the platform how far the deletion has come (no access token:
//                             the receipt's secret identifies the request), finishes what the
//                             confirmation left undone and, once the platform reports
//                             "completed", deletes the account's local data (local_cleanup.h)
//   account_dismiss_deletion  forgets the receipt once the deletion is complete and cleaned up, or
//                             once an unaccepted request the platform does not know is over 180 s
//                             old
//
// The receipt records which steps are done, so each is repeated until it succeeds and never
// after. While a receipt exists no second deletion starts ("DELETION_PENDING").
//
// On the store's gate, the confirmation, the status and the dismissal are flows that claim the
// account exclusively, the code is account work. The local clean-up runs inside the status call's
// claim, holding LIBRARY_WRITE around one job of the sessions store's sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "src/account/platform_config.h"
#include "src/platform/account_commands.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::platform {

inline constexpr std::string_view kDeletionPending = "DELETION_PENDING";
inline constexpr std::string_view kDeletionFailed = "DELETION_FAILED";
inline constexpr std::string_view kDeletionNotFound = "DELETION_NOT_FOUND";
inline constexpr std::string_view kDeletionUnavailable = "DELETION_UNAVAILABLE";
inline constexpr std::string_view kEmailRequired = "EMAIL_REQUIRED";
inline constexpr std::string_view kInvalidCode = "INVALID_CODE";
// The phases this system reports itself; every other phase is the platform's.
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseUnconfirmed = "unconfirmed";
inline constexpr std::string_view kReauthRequired = "REAUTH_REQUIRED";
inline constexpr std::string_view kPhaseLocalCleanup = "local_cleanup";

inline constexpr std::string_view kDeletionsPath = "me/deletions";
// The status request's address below the project address, followed by the receipt's id.
inline constexpr std::string_view kDeletionStatusPath = "functions/v1/platform/v1/me/deletions/";
inline constexpr std::chrono::seconds kDeletionStatusTimeout{10};
// An unaccepted receipt the platform does not know may be forgotten once it is older than this.
inline constexpr std::uint64_t kUnconfirmedReceiptAge = 180;

// What account deletion asks of the running application beyond AccountWorkHost. The shell
// implements it.
class AccountDeletionHost {
 public:
  virtual ~AccountDeletionHost() = default;
  // Runs the local clean-up while no local transcript is written (LIBRARY_WRITE, one holder), so
  // that none is written into the folder being deleted; returns what the clean-up returned.
  virtual asio::awaitable<Result<Status>> without_transcript_writes(
      std::function<asio::awaitable<Result<Status>>()> cleanup) = 0;
  // The sessions store the clean-up rewrites; none when the data directory cannot be resolved.
  virtual std::optional<storage::SessionsContext> sessions() = 0;
};

// The receipt, kept as compact JSON in the record "account-deletion".
struct Receipt {
  codec::Uuid id;
  codec::Uuid owner;
  std::string secret;  // 64 lower-case hex digits: two random UUIDs without hyphens
  bool accepted = false;
  bool local_cleaned = false;
  std::uint64_t created_at = 0;  // Unix seconds

  // A new request for `owner`, made at `now` (Unix seconds).
  static Receipt make(const codec::Uuid& owner, std::uint64_t now);
  // All six keys of the right types are required; other keys are ignored. Any fault: none.
  static std::optional<Receipt> parse(std::string_view text);
  std::string to_text() const;
};

// How far the deletion has come: the platform's answer, and the reply of account_deletion_status.
struct DeletionStatus {
  codec::Uuid id;
  std::string phase;
  std::optional<std::string> error_code;

  // One JSON object with `id` (a UUID) and `phase` texts, `error_code` a text, null or missing.
  static std::optional<DeletionStatus> parse(std::string_view text);
  json::Value to_json() const;
};

// The IPC commands: null, a DeletionStatus (status only), or an error code.
asio::awaitable<Result<json::Value>> account_deletion_code(PlatformContext context, codec::Uuid owner);
asio::awaitable<Result<json::Value>> account_confirm_deletion(PlatformContext context, codec::Uuid owner,
                                                              std::string code);
asio::awaitable<Result<json::Value>> account_deletion_status(PlatformContext context);
asio::awaitable<Result<json::Value>> account_dismiss_deletion(PlatformContext context);

// The status request: POST to kDeletionStatusPath + id with the platform headers but no
// Authorization, within 10 s. DELETION_NOT_FOUND for 404, DELETION_UNAVAILABLE for another
// failure status, NETWORK_UNAVAILABLE without a reply, INVALID_PLATFORM_RESPONSE for a body that is
// not a status.
asio::awaitable<Result<DeletionStatus>> remote_status(http::Client client, PlatformConfig config, Receipt receipt);

// Removes the deleted account's sign-in records (refresh token, login attempt, local history
// owner) when the local history owner is `owner`, then account-cache.json and the in-memory
// session. Does nothing for another owner; harmless to repeat.
asio::awaitable<Status> clear_session(PlatformContext context, std::shared_ptr<PlatformStore> store,
                                      PlatformConfig config, codec::Uuid owner);

}  // namespace kestro::platform
