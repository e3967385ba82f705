// Billing links: the request of each action, the check of a link before it is opened, and the
// command against the fake account platform, with the browser and the windows recorded.
#include "src/platform/billing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "src/account/errors.h"
#include "src/deployment/deployment.h"
#include "src/telemetry/reporting.h"
#include "tests/src/account/platform_fixture.h"
#include "tests/src/platform/sign_out_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::billing {
namespace {

using test_support::FakeAccountPlatform;
using test_support::RecordedRequest;
using test_support::Reply;

// The hosts come from the deployment's configuration, so the expected links below are built from
// the same values the command checks against, and a change of host needs no edit here.
const std::string kCheckoutHost(appconfig::deployment().billing_checkout_host);
const std::string kPortalHost(appconfig::deployment().billing_portal_host);
constexpr const char* kActivation = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// One set of arguments goes to every action, and the dumped body shows which of them the action
// took. Acknowledge, for instance, is also given the price and the total, yet its body holds
// nothing but the id.
TEST(BillingRequests, EachActionSendsItsOwnBodyToItsOwnPath) {
  struct Case {
    BillingAction action;
    const char* method;
    const char* path;
    const char* body;  // nullptr: no body
    std::string host;  // empty: not a link
  };
  using A = BillingAction;
  const Case cases[] = {
      {A::kMonthly, "POST", "billing/checkout", R"({"interval":"month","price_id":"p1","expected_total":1500})", kCheckoutHost},
      {A::kThreeDay, "POST", "billing/checkout", R"({"interval":"three_day","price_id":"p1","expected_total":1500})", kCheckoutHost},
      {A::kWeekly, "POST", "billing/checkout", R"({"interval":"week","price_id":"p1","expected_total":1500})", kCheckoutHost},
      {A::kPass, "POST", "billing/checkout", R"({"interval":"pass","price_id":"p1","expected_total":1500})", kCheckoutHost},
      {A::kPortal, "POST", "billing/portal", "{}", kPortalHost},
      {A::kInspect, "GET", "billing/subscription", nullptr, ""},
      {A::kOffer, "GET", "billing/offer", nullptr, ""},
      {A::kRestore, "POST", "billing/restore", "{}", ""},
      {A::kAcknowledge, "POST", "billing/acknowledge", R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", ""},
      {A::kChangeMonthly, "POST", "billing/subscription", R"({"action":"change_interval","interval":"month"})", ""},
      {A::kCancelChange, "POST", "billing/subscription", R"({"action":"cancel_change","interval":null})", ""},
      {A::kCancelSubscription, "POST", "billing/subscription", R"({"action":"cancel_subscription","interval":null})", ""},
      {A::kResumeSubscription, "POST", "billing/subscription", R"({"action":"resume_subscription","interval":null})", ""},
  };
  // Every argument given: each action takes only its own.
  const BillingArguments all{"p1", 1500, codec::Uuid::parse(kActivation).value()};
  for (const Case& c : cases) {
    // The action's own JSON form names the failing row, since the rows share one loop.
    SCOPED_TRACE(json::to_value(c.action).dump());
    auto built = request(c.action, all);
    // The result is dereferenced just below, so a refused request has to end the test here, with
    // its error as the message.
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->method, c.method);
    EXPECT_EQ(built->path, c.path);
    // Both sides turn a missing body into "none", which keeps a null pointer out of the string
    // comparison. The text is compared rather than the parsed value, so the order of the keys
    // counts too.
    EXPECT_EQ(built->body ? built->body->dump() : "none", c.body ? c.body : "none");
    // An action whose answer is not a link carries no expected host. `value_or("")` maps that to
    // the empty host in its row.
    EXPECT_EQ(built->expected_host.value_or(""), c.host);
  }
}

// `request` refuses on its own, before there is anything to send. Which error comes back depends
// on the action: a purchase lacks its offer, an acknowledgement its id.
TEST(BillingRequests, MissingArgumentsAreRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(request(BillingAction::kPass, {}).error(), kBillingOfferRequired);
  // The price and the total are given but the id is not, and they do not stand in for it.
  EXPECT_EQ(request(BillingAction::kAcknowledge, {"p1", 5, std::nullopt}).error(), kInvalidBillingState);
  // The total is optional for a purchase: without it the key is left out of the body instead of
  // being sent as null.
  EXPECT_EQ(request(BillingAction::kWeekly, {"p2", std::nullopt, std::nullopt})->body->dump(),
            R"({"interval":"week","price_id":"p2"})");
}

TEST(BillingRequests, AnActionIsItsNameOrAnObjectOfItsNameAndNull) {
  EXPECT_EQ(json::from_value<BillingAction>(json::Value("three_day")).value(), BillingAction::kThreeDay);
  EXPECT_EQ(json::from_value<BillingAction>(json::Value{{"portal", nullptr}}).value(), BillingAction::kPortal);
  auto unknown = json::from_value<BillingAction>(json::Value("upgrade"));
  ASSERT_FALSE(unknown.ok());
  // Just the start of the message is fixed, so the text after it may change without breaking the
  // test.
  EXPECT_TRUE(unknown.error().starts_with("unknown variant")) << unknown.error();
}

// `validate_link` returns the parsed address, and the rows compare its written form, not the
// input. An upper-case scheme therefore comes back in lower case, and ":443" disappears. The host
// has to match as a whole: one that merely begins with the expected host, or a path that contains
// it, is refused.
TEST(BillingLinks, OnlyHttpsLinksToTheExpectedHostWithoutCredentialsOrPortPass) {
  struct Case {
    std::string link;
    std::string host;
    const char* opened;  // nullptr: refused
  };
  const std::string checkout = "https://" + kCheckoutHost;
  const Case cases[] = {
      {checkout + "/c/pay?session=1#top", kCheckoutHost, "/c/pay?session=1#top"},
      // The default port is no port: the parser drops it.
      {"https://" + kCheckoutHost + ":443/c/pay", kCheckoutHost, "/c/pay"},
      {"HTTPS://" + kCheckoutHost + "/c", kCheckoutHost, "/c"},
      {"https://" + kCheckoutHost + ":8443/c/pay", kCheckoutHost, nullptr},
      {"http://" + kCheckoutHost + "/c/pay", kCheckoutHost, nullptr},
      {"https://user@" + kCheckoutHost + "/c", kCheckoutHost, nullptr},
      {"https://:secret@" + kCheckoutHost + "/c", kCheckoutHost, nullptr},
      {"https://evil.example/" + kCheckoutHost, kCheckoutHost, nullptr},
      {"https://" + kCheckoutHost + ".evil.example/c", kCheckoutHost, nullptr},
      // Each action accepts only its own host.
      {checkout + "/c", kPortalHost, nullptr},
      {"https://" + kPortalHost + "/p", kCheckoutHost, nullptr},
      {"not a link", kCheckoutHost, nullptr},
  };
  for (const Case& c : cases) {
    // The host belongs in the label because a link is judged against it: a checkout link passes
    // for the checkout host and fails for the portal's.
    SCOPED_TRACE(c.link + " for " + c.host);
    auto checked = validate_link(c.link, c.host);
    if (c.opened == nullptr) {
      ASSERT_FALSE(checked.ok());
      // Every refusal gives the same error, whether the scheme, port, credentials or host was
      // wrong or the text was no address at all.
      EXPECT_EQ(checked.error(), kInvalidBillingUrl);
    } else {
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(checked->href(), "https://" + c.host + c.opened);
    }
  }
}

// Runs the billing command with the browser and the windows replaced by recorders. A test signs in
// with `signed_in`, sets the platform's reply with `answer`, runs the command with `open`, and
// then reads what was sent, opened and announced through `sent`, `opened` and `updates`.
class BillingCommand : public testing::PlatformFixture {
 protected:
  BillingCommand() {
    cell->set(store);
    context = testing::context_for(cell, folder.path(), windows);
    // The callback holds its own share of the record instead of pointing at the fixture, so it
    // stays valid wherever the context is copied. The address is noted before the refusal is
    // decided, so a refused one appears in `opened` as well.
    context.open_url = [browser = browser](std::string_view address) {
      std::lock_guard lock(browser->mutex);
      browser->opened.emplace_back(address);
      return browser->refuse ? Status(Err(std::string("no browser"))) : Status{};
    };
  }

  // Shared between the callback and the test. The list of addresses is touched under the mutex on
  // both sides, as the command may call from another thread.
  struct Browser {
    std::mutex mutex;
    std::vector<std::string> opened;
    bool refuse = false;
  };
  // Returns a copy, so the test can compare it after the lock is released.
  std::vector<std::string> opened() {
    std::lock_guard lock(browser->mutex);
    return browser->opened;
  }
  // Counts an event when its name matches and its payload is null. An update sent with a payload
  // would not be counted, so the expected counts also check the payload's form.
  std::size_t updates() const {
    std::size_t count = 0;
    for (const auto& [event, payload] : windows->sent()) count += event == kBillingUpdatedEvent && payload.is_null();
    return count;
  }
  // Returns the id as the owner that `open` needs. The user has to exist on the platform before
  // the sign-in.
  codec::Uuid signed_in() {
    user = platform.add_user("ada@example.com");
    sign_in(user);
    return *codec::Uuid::parse(user.id);
  }
  // The platform answers `reply` at `path` and records the bodies it got.
  void answer(const std::string& method, const std::string& path, std::string reply) {
    // The reply is captured by value because the handler runs long after this call returns. Tests
    // set the same path repeatedly and rely on the latest reply being the one served.
    platform.on_platform(method, path, [reply](const RecordedRequest&, const FakeAccountPlatform::User&) {
      return Reply::json(200, reply);
    });
  }
  // Requests are recorded under their full path, so the common prefix is added here. The method is
  // not filtered: a GET and a POST to one path share the list in the order they came.
  std::vector<RecordedRequest> sent(const std::string& path) const {
    return platform.requests_to("/functions/v1/platform/v1/" + path);
  }
  // Waits for the command to finish and returns its result. Leaving out the arguments gives an
  // empty set, which is how the tests ask for an action without what it needs.
  Result<json::Value> open(codec::Uuid owner, BillingAction action, BillingArguments arguments = {}) {
    return run(account_open_billing(context, owner, action, std::move(arguments)));
  }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  std::shared_ptr<testing::EventWindows> windows = std::make_shared<testing::EventWindows>();
  std::shared_ptr<Browser> browser = std::make_shared<Browser>();
  PlatformContext context;
  FakeAccountPlatform::User user;
};

TEST_F(BillingCommand, ACheckoutLinkIsOpenedInItsStandardFormAndAnnouncesNothing) {
  const codec::Uuid owner = signed_in();
  // The port in this reply shows which text reaches the browser: the checked address without
  // ":443", not the string the platform sent.
  answer("POST", "billing/checkout", R"({"url":"https://)" + kCheckoutHost + R"(:443/c/pay","id":"cs_1"})");
  auto opened_checkout = open(owner, BillingAction::kMonthly, {"p1", 1500, std::nullopt});
  ASSERT_TRUE(opened_checkout.ok()) << opened_checkout.error();
  // The caller gets null, not the link: opening it is the command's own work.
  EXPECT_TRUE(opened_checkout->is_null());
  ASSERT_EQ(sent("billing/checkout").size(), 1u);
  EXPECT_EQ(sent("billing/checkout")[0].body, R"({"interval":"month","price_id":"p1","expected_total":1500})");
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://" + kCheckoutHost + "/c/pay"}));
  EXPECT_EQ(updates(), 0u);
}

TEST_F(BillingCommand, ALinkThatFailsItsCheckIsNeverOpened) {
  const codec::Uuid owner = signed_in();
  struct Case {
    BillingAction action;
    std::string path;
    std::string reply;
    std::string_view error;
  };
  // The first row is a proper https link, but to the checkout host while the portal was asked for.
  // The last two never get as far as the link check, because the reply has no text under "url",
  // and so they end with the other error.
  const Case cases[] = {
      {BillingAction::kPortal, "billing/portal", R"({"url":"https://)" + kCheckoutHost + R"(/p"})", kInvalidBillingUrl},
      {BillingAction::kPass, "billing/checkout", R"({"url":"http://)" + kCheckoutHost + R"(/c"})", kInvalidBillingUrl},
      {BillingAction::kPass, "billing/checkout", R"({"url":5})", kInvalidPlatformResponse},
      {BillingAction::kPass, "billing/checkout", R"(["https://x"])", kInvalidPlatformResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    answer("POST", c.path, c.reply);
    auto refused = open(owner, c.action, {"p1", std::nullopt, std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
  }
  // This has to come before the refusing browser below, whose address is recorded even though
  // opening fails.
  EXPECT_TRUE(opened().empty());

  answer("POST", "billing/portal", R"({"url":"https://)" + kPortalHost + R"(/p"})");
  // Now the link is good and the browser is what fails. The command answers with its own error
  // code, not the browser's "no browser".
  browser->refuse = true;
  EXPECT_EQ(open(owner, BillingAction::kPortal).error(), kBrowserUnavailable);
}

TEST_F(BillingCommand, TheOwnerIsCheckedBeforeTheArgumentsAndNothingIsSentWithoutThem) {
  // Nobody is signed in and the price is missing too. The error about the account shows which
  // check runs first.
  EXPECT_EQ(open(codec::Uuid::v4(), BillingAction::kPass).error(), kAuthRequired);
  const codec::Uuid owner = signed_in();
  // Somebody is signed in, but the owner given is a different id, so the action is refused as
  // meant for another account.
  EXPECT_EQ(open(codec::Uuid::v4(), BillingAction::kRestore).error(), kAccountChanged);
  EXPECT_EQ(open(owner, BillingAction::kPass).error(), kBillingOfferRequired);
  EXPECT_EQ(open(owner, BillingAction::kAcknowledge).error(), kInvalidBillingState);
  EXPECT_TRUE(sent("billing/checkout").empty());
  EXPECT_TRUE(sent("billing/acknowledge").empty());
  EXPECT_TRUE(sent("billing/restore").empty());
}

TEST_F(BillingCommand, AChangeRepliesThePlatformsValueAfterOneUpdateAndAQuestionAnnouncesNothing) {
  const codec::Uuid owner = signed_in();
  answer("POST", "billing/subscription", R"({"status":"canceling","paid_until":"2027-01-01"})");
  // Same path as the change above but another method, so each has its own answer. JSON null is a
  // valid reply here and must not be taken for an error.
  answer("GET", "billing/subscription", "null");

  auto changed = open(owner, BillingAction::kCancelSubscription, {"p1", 100, std::nullopt});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->dump(), R"({"status":"canceling","paid_until":"2027-01-01"})");
  // The price and total passed above do not appear, as a cancellation has no use for them.
  EXPECT_EQ(sent("billing/subscription").at(0).body, R"({"action":"cancel_subscription","interval":null})");
  EXPECT_EQ(updates(), 1u);

  auto inspected = open(owner, BillingAction::kInspect);
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_TRUE(inspected->is_null());
  const RecordedRequest get = sent("billing/subscription").at(1);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "");
  // Still the one update from the cancellation: asking for the state added none.
  EXPECT_EQ(updates(), 1u);

  // The change happened on the platform: when the windows cannot be told, its reply still goes back.
  answer("POST", "billing/restore", R"({"restored":true})");
  // From here the windows refuse events, so the failure to announce may only be logged and must
  // not replace the platform's reply.
  windows->refuse = true;
  auto restored = open(owner, BillingAction::kRestore);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->dump(), R"({"restored":true})");
  const auto logged = reports->events_for(telemetry::kLogErrorOperation);
  ASSERT_EQ(logged.size(), 1u);
  // The logged message is the fixed prefix followed by the windows' own error text.
  EXPECT_EQ(logged[0].message, std::string(kCouldNotAnnounceBillingChange) + "the windows are gone");
}

TEST_F(BillingCommand, PlatformErrorCodesPassThroughUnchanged) {
  const codec::Uuid owner = signed_in();
  // `answer` always replies with status 200, so the failing reply is set up directly.
  platform.on_platform("POST", "billing/checkout", [](const RecordedRequest&, const FakeAccountPlatform::User&) {
    return Reply::json(409, R"({"error":{"code":"BILLING_OFFER_CHANGED"}})");
  });
  EXPECT_EQ(open(owner, BillingAction::kWeekly, {"p1", std::nullopt, std::nullopt}).error(), "BILLING_OFFER_CHANGED");
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace kestro::platform::billing
