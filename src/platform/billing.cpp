/*
 * Turns a billing action into one platform request and acts on the reply. request() takes the
 * action's fixed row from table_row() and adds the arguments a checkout or an acknowledgement
 * needs; account_open_billing() sends the result within an owner call and branches on the row's
 * outcome. A link must pass validate_link() against the host named in that same row before the
 * browser gets it, while other replies go back to the caller unchanged. is_return() stands apart
 * from this path and only tests an address. Nothing is kept here between calls.
 */
#include "src/platform/billing.h"

#include <utility>

#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/deployment/deployment.h"
#include "src/platform/account_call.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform::billing {
namespace {

// The row is incomplete on purpose: request() adds "price_id" to this body and refuses the action
// without one.
BillingRequest checkout(std::string_view interval) {
  return {"POST", "billing/checkout", json::Value{{"interval", interval}},
          std::string(appconfig::deployment().billing_checkout_host), Outcome::kOpenLink};
}

// "interval" is sent even when it has no value: the cancel and resume rows pass nullptr, which
// becomes a JSON null rather than a missing key.
BillingRequest subscription_change(std::string_view change, const json::Value& interval) {
  return {"POST", "billing/subscription", json::Value{{"action", change}, {"interval", interval}}, std::nullopt,
          Outcome::kReplyChanged};
}

BillingRequest table_row(BillingAction action) {
  using A = BillingAction;
  switch (action) {
    case A::kMonthly: return checkout("month");
    case A::kThreeDay: return checkout("three_day");
    case A::kWeekly: return checkout("week");
    case A::kPass: return checkout("pass");
    case A::kPortal:
      return {"POST", "billing/portal", json::Value::object(), std::string(appconfig::deployment().billing_portal_host),
              Outcome::kOpenLink};
    case A::kInspect: return {"GET", "billing/subscription", std::nullopt, std::nullopt, Outcome::kReply};
    case A::kOffer: return {"GET", "billing/offer", std::nullopt, std::nullopt, Outcome::kReply};
    case A::kRestore: return {"POST", "billing/restore", json::Value::object(), std::nullopt, Outcome::kReplyChanged};
    case A::kAcknowledge:
      // The empty object matters here, because request() writes "id" through the body and would
      // dereference an empty optional without it.
      return {"POST", "billing/acknowledge", json::Value::object(), std::nullopt, Outcome::kReplyChanged};
    case A::kChangeMonthly: return subscription_change("change_interval", "month");
    case A::kCancelChange: return subscription_change("cancel_change", nullptr);
    case A::kCancelSubscription: return subscription_change("cancel_subscription", nullptr);
    case A::kResumeSubscription: return subscription_change("resume_subscription", nullptr);
  }
  // Reached only by a value outside the enumeration, since the switch covers each enumerator and
  // has no default.
  return {};
}

// Must name the same actions that table_row() sends through checkout(); one left out would go to
// the platform without its price.
bool is_checkout(BillingAction action) {
  return action == BillingAction::kMonthly || action == BillingAction::kThreeDay ||
         action == BillingAction::kWeekly || action == BillingAction::kPass;
}

}  // namespace

Result<BillingRequest> request(BillingAction action, const BillingArguments& arguments) {
  BillingRequest built = table_row(action);
  if (is_checkout(action)) {
    if (!arguments.price_id) return Err(kBillingOfferRequired);
    (*built.body)["price_id"] = *arguments.price_id;
    // An absent total leaves the key out instead of sending null.
    if (arguments.expected_total) (*built.body)["expected_total"] = *arguments.expected_total;
  } else if (action == BillingAction::kAcknowledge) {
    if (!arguments.activation_id) return Err(kInvalidBillingState);
    (*built.body)["id"] = arguments.activation_id->to_string();
  }
  return built;
}

Result<url::Url> validate_link(std::string_view link, std::string_view expected_host) {
  auto parsed = url::parse(link);
  if (!parsed.ok()) return Err(kInvalidBillingUrl);
  const url::Url& address = *parsed;
  if (address.scheme() != "https" || !address.has_host() || address.hostname() != expected_host ||
      !address.username().empty() || !address.password().empty() || address.port()) {
    return Err(kInvalidBillingUrl);
  }
  return std::move(parsed).value();
}

bool is_return(std::string_view text, std::string_view scheme) {
  auto parsed = url::parse(text);
  if (!parsed.ok()) return false;
  const url::Url& link = *parsed;
  return link.scheme() == scheme && link.has_host() && link.hostname() == "billing" &&
         !link.has_opaque_path() && link.path() == "/callback" && link.username().empty() &&
         link.password().empty() && !link.port() && !link.has_query() && !link.has_fragment();
}

asio::awaitable<Result<json::Value>> account_open_billing(PlatformContext context, codec::Uuid owner,
                                                          BillingAction action, BillingArguments arguments) {
  // The call holds the read side of the account-change gate until it ends.
  auto beginning = begin_owner_call(context, GateHold::kWork, owner);
  auto begun = co_await std::move(beginning);
  const OwnerCall call = KESTRO_CO_TRY(std::move(begun));
  // Built only after the owner call has begun, so an account error wins over a missing argument,
  // and a missing argument ends the call before anything is sent.
  const BillingRequest built = KESTRO_CO_TRY(request(action, arguments));

  if (built.outcome == Outcome::kOpenLink) {
    auto sending = send(call.transport, built.method, built.path, built.body);
    auto sent = co_await std::move(sending);
    http::Response response = KESTRO_CO_TRY(std::move(sent));
    auto reading = read_json(std::move(response));
    auto read = co_await std::move(reading);
    const json::Value reply = KESTRO_CO_TRY(std::move(read));
    if (!reply.is_object() || !reply.contains("url") || !reply["url"].is_string()) {
      co_return Err(kInvalidPlatformResponse);
    }
    // Each kOpenLink row sets expected_host, which this dereference relies on. The browser gets
    // the parsed link's href(), so the address opened is the one that was checked, not the raw
    // reply text.
    const url::Url link = KESTRO_CO_TRY(validate_link(reply["url"].get<std::string>(), *built.expected_host));
    const Status opened = context.open_url ? context.open_url(link.href()) : Status(Err(kBrowserUnavailable));
    if (!opened.ok()) co_return Err(kBrowserUnavailable);
    co_return json::Value(nullptr);
  }

  auto asking = json_request(call.transport, built.method, built.path, built.body);
  auto asked = co_await std::move(asking);
  json::Value reply = KESTRO_CO_TRY(std::move(asked));
  if (built.outcome == Outcome::kReplyChanged) {
    // Without an emit hook the announcement counts as successful and nothing is logged.
    const Status announced = context.emit ? context.emit(kBillingUpdatedEvent, nullptr) : Status{};
    if (!announced.ok()) telemetry::log_error(std::string(kCouldNotAnnounceBillingChange) + announced.error());
  }
  co_return reply;
}

}  // namespace kestro::platform::billing
