// Billing: purchases, the customer portal and subscription changes run on the account platform
// and on the payment provider's pages; the application never sees payment data. One command,
// account_open_billing, asks the platform either for a link, which is checked and opened in the
// browser, or for a change or a piece of information, whose reply goes back to the page as it is.
// The browser comes back from a payment through kestro://billing/callback (is_return).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/url/url.h"
#include "src/platform/account_commands.h"

namespace kestro::platform::billing {

inline constexpr std::string_view kBillingUpdatedEvent = "billing-updated";

inline constexpr std::string_view kBillingOfferRequired = "BILLING_OFFER_REQUIRED";
inline constexpr std::string_view kInvalidBillingState = "INVALID_BILLING_STATE";
inline constexpr std::string_view kInvalidBillingUrl = "INVALID_BILLING_URL";
// Logged when the platform made a change and the windows could not be told.
inline constexpr std::string_view kCouldNotAnnounceBillingChange = "Could not announce the billing change: ";

enum class BillingAction {
  kMonthly,
  kThreeDay,
  kWeekly,
  kPass,
  kPortal,
  kInspect,
  kOffer,
  kRestore,
  kAcknowledge,
  kChangeMonthly,
  kCancelChange,
  kCancelSubscription,
  kResumeSubscription,
};

// What an action does with the platform's reply.
enum class Outcome {
  kOpenLink,     // a link to check and open in the browser; the command replies null
  kReply,        // the reply goes back as it is
  kReplyChanged, // the same, after "billing-updated" to every window
};

// One platform request: method and path below the platform's API base, the body (none for a GET)
// and, for a link, the host it must name.
struct BillingRequest {
  std::string method;
  std::string path;
  std::optional<json::Value> body;
  std::optional<std::string> expected_host;
  Outcome outcome = Outcome::kReply;
};

// The arguments only some actions use; the others ignore them.
struct BillingArguments {
  std::optional<std::string> price_id;
  std::optional<std::uint32_t> expected_total;
  std::optional<codec::Uuid> activation_id;
};

// The request of `action`: a checkout carries "price_id" and, when given, "expected_total" after
// "interval" (BILLING_OFFER_REQUIRED without a price); acknowledge carries the activation id as
// "id" (INVALID_BILLING_STATE without one).
Result<BillingRequest> request(BillingAction action, const BillingArguments& arguments);

// The link as it will be opened (standard form: lower-case host, no default port): https, host
// exactly `expected_host`, no user name, password or port. Otherwise INVALID_BILLING_URL.
Result<url::Url> validate_link(std::string_view link, std::string_view expected_host);

// True exactly when `url` has the scheme `scheme`, the host "billing" and the path "/callback",
// with no user name, password, port, query or fragment.
bool is_return(std::string_view url, std::string_view scheme);

// The command. Holds the read side of the account-change gate for its whole run; the platform's
// transport must belong to `owner` (AUTH_REQUIRED, ACCOUNT_CHANGED). Replies null for a link
// (opened through context.open_url; BROWSER_UNAVAILABLE when it cannot be), otherwise the
// platform's JSON. Once the platform made a change, a failure to send "billing-updated" is logged
// and the platform's reply still goes back: the change has happened.
asio::awaitable<Result<json::Value>> account_open_billing(PlatformContext context, codec::Uuid owner,
                                                          BillingAction action, BillingArguments arguments);

}  // namespace kestro::platform::billing

template <>
struct kestro::json::Describe<kestro::platform::billing::BillingAction> {
  static constexpr auto describe() {
    using A = kestro::platform::billing::BillingAction;
    return json::enumeration("BillingAction", json::named(A::kMonthly, "monthly"),
                             json::named(A::kThreeDay, "three_day"), json::named(A::kWeekly, "weekly"),
                             json::named(A::kPass, "pass"), json::named(A::kPortal, "portal"),
                             json::named(A::kInspect, "inspect"), json::named(A::kOffer, "offer"),
                             json::named(A::kRestore, "restore"), json::named(A::kAcknowledge, "acknowledge"),
                             json::named(A::kChangeMonthly, "change_monthly"),
                             json::named(A::kCancelChange, "cancel_change"),
                             json::named(A::kCancelSubscription, "cancel_subscription"),
                             json::named(A::kResumeSubscription, "resume_subscription"));
  }
};
