/*
 * Follows an account deletion from the emailed code to the dismissed receipt, against a fake
 * platform, a test clock and real files. Confirming stops the running work, checks for a pending
 * receipt, verifies the code, stores a new receipt and only then asks the platform to delete. From
 * there the stored receipt drives everything: status calls ask the platform about it, mark it
 * accepted, sign its owner out and clean the local data once the platform reports completion.
 * Dismissal removes the receipt when nothing is left to wait for.
 */
#include "src/platform/account_deletion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/async/mutex.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/platform/local_cleanup.h"
#include "src/platform/sign_out.h"
#include "src/storage/sessions/sessions_storage.h"
#include "tests/src/account/platform_fixture.h"
#include "tests/src/platform/sign_out_fakes.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/storage/sessions/store_files.h"
#include "tests/src/storage/sessions/store_sequence.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;

constexpr const char* kDeletionsRoute = "/functions/v1/platform/v1/me/deletions";

// Takes the shared pointer by value, so the coroutine's frame keeps the flag alive even if the
// host that started it is gone.
asio::awaitable<void> mark_ended(std::shared_ptr<std::atomic<bool>> ended) {
  ended->store(true);
  co_return;
}

// The features the confirmation stops, in the order it asked them.
class StoppableWork final : public AccountWorkHost {
 public:
  // Leaves its name in `calls` and reports a failure through the returned value. A listen that is
  // running also hands back end_cloud, a step the caller starts later, so ending the cloud part is
  // separate from stopping.
  asio::awaitable<ListenStop> stop_listen(bool sign_out) override {
    calls.push_back(sign_out ? "voice (sign-out)" : "voice");
    ListenStop stop;
    if (listen_error) stop.stopped = Err(*listen_error);
    if (listen_running) {
      stop.end_cloud = [ended = cloud_ended] { return mark_ended(ended); };
    }
    co_return stop;
  }
  bool cancel_capture_analysis() override {
    calls.push_back("analysis");
    return false;
  }
  Status cancel_cloud_actions() override {
    calls.push_back("cloud_actions");
    return {};
  }

  std::vector<std::string> calls;
  std::optional<std::string> listen_error;
  bool listen_running = false;
  std::shared_ptr<std::atomic<bool>> cloud_ended = std::make_shared<std::atomic<bool>>(false);
};

// Runs the clean-up while holding a mutex that a test can also take, which lets a test hold the
// clean-up back and watch it wait.
class DeletionHost final : public AccountDeletionHost {
 public:
  explicit DeletionHost(storage::SessionsContext sessions) : sessions_(std::move(sessions)) {}
  asio::awaitable<Result<Status>> without_transcript_writes(
      std::function<asio::awaitable<Result<Status>>()> cleanup) override {
    // The permit is a local of this coroutine and is released after the awaited clean-up has
    // finished, so the whole clean-up runs under it.
    auto permit = co_await library.lock();
    auto running = cleanup();
    co_return co_await std::move(running);
  }
  std::optional<storage::SessionsContext> sessions() override { return sessions_; }

  // Public so that a test can lock it and read the number of waiters.
  async::Mutex<> library;

 private:
  storage::SessionsContext sessions_;
};

class AccountDeletion : public PlatformFixture {
 protected:
  // The shared context carries the windows and the work to stop. The deletion host is set
  // separately, and without it the clean-up has no sessions or write permit to use.
  AccountDeletion() {
    cell->set(store);
    context = context_for(cell, folder.path(), desktop, work);
    context.deletion = deletion;
  }

  codec::Uuid id_of(const test_support::FakeAccountPlatform::User& user) const { return *codec::Uuid::parse(user.id); }
  // Gives nothing both for a missing record and for one that cannot be parsed. Tests that must
  // tell the two apart read the stored text instead.
  std::optional<Receipt> receipt() const {
    auto text = stored(kAccountDeletionRecord);
    return text ? Receipt::parse(*text) : std::nullopt;
  }
  // A receipt written as an earlier run left it; the platform knows it when `known`.
  Receipt plant_receipt(const codec::Uuid& owner, bool accepted, bool known) {
    // Stamped with the test clock's current time, so advancing that clock is what makes the
    // receipt older.
    Receipt r = Receipt::make(owner, *now_seconds(clock));
    r.accepted = accepted;
    EXPECT_TRUE(credentials().write_verified(kAccountDeletionRecord, r.to_text()).ok());
    // The platform knows it as if the deletion request had reached it.
    if (known) platform.add_deletion(r.id.to_string(), {owner.to_string(), r.secret, "billing"});
    return r;
  }
  Result<json::Value> status() { return run(account_deletion_status(context)); }
  Result<json::Value> dismiss() { return run(account_dismiss_deletion(context)); }
  std::size_t status_requests(const Receipt& r) const {
    return platform.requests_to(std::string(kDeletionsRoute) + "/" + r.id.to_string()).size();
  }
  std::size_t events() const { return desktop->sent().size(); }
  // The status reply the commands are expected to give. The error_code key is present in each
  // reply and is null when there is no error.
  static json::Value phase(const Receipt& r, const char* phase, std::optional<const char*> code = std::nullopt) {
    return json::Value{{"id", r.id.to_string()},
                       {"phase", phase},
                       {"error_code", code ? json::Value(*code) : json::Value(nullptr)}};
  }
  // A session of `owner` in the sessions document, and the account's transcripts folder.
  void local_data(const codec::Uuid& owner) {
    storage::StoredSession s = storage::testing::session("mine");
    s.owner_user_id = owner.to_string();
    auto written = storage::testing::on_sequence(*sessions, [&] {
      return storage::write_sessions_state_with(sessions_context(), storage::testing::document({s}), true);
    });
    ASSERT_TRUE(written.ok());
    fs::create_directories(folder.path() / "transcripts" / owner.to_string());
    test_support::write_text(folder.path() / "transcripts" / owner.to_string() / "t.json", "{}");
  }
  // True while either kind of data remains. A sessions document that is missing or fails to load
  // also counts as left, so false means that it was read, was empty, and the transcripts folder is
  // gone.
  bool local_data_left(const codec::Uuid& owner) const {
    auto loaded = storage::sessions_storage::load(folder.path() / "sessions.json");
    return !loaded.ok() || !*loaded || !(*loaded)->sessions.empty() ||
           fs::exists(folder.path() / "transcripts" / owner.to_string());
  }
  storage::SessionsContext sessions_context() const { return {folder.path(), sessions, sessions_host}; }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  std::shared_ptr<EventWindows> desktop = std::make_shared<EventWindows>();
  std::shared_ptr<StoppableWork> work = std::make_shared<StoppableWork>();
  std::shared_ptr<storage::SessionsStore> sessions = std::make_shared<storage::SessionsStore>(runtime);
  std::shared_ptr<storage::testing::FakeSessionsHost> sessions_host =
      std::make_shared<storage::testing::FakeSessionsHost>();
  // Must stay below folder, sessions and sessions_host: members are initialised in the order they
  // are declared, and sessions_context() reads those three.
  std::shared_ptr<DeletionHost> deletion = std::make_shared<DeletionHost>(sessions_context());
  PlatformContext context;
};

TEST_F(AccountDeletion, TheWholeDeletionFromCodeToDismissal) {
  auto user = platform.add_user("ada@example.com");
  const codec::Uuid owner = id_of(user);
  sign_in(user);
  local_data(owner);

  auto asked = run(account_deletion_code(context, owner));
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_TRUE(asked->is_null());
  const auto otp = platform.requests_to("/auth/v1/otp");
  ASSERT_EQ(otp.size(), 1u);
  // create_user is false here, unlike in the sign-in request: confirming a deletion must not
  // create an account.
  EXPECT_EQ(*json::parse(otp[0].body), (json::Value{{"email", "ada@example.com"}, {"create_user", false}}));
  const auto code = platform.otp_code("ada@example.com");
  ASSERT_TRUE(code);

  // Makes the voice stop return its end_cloud step, which is checked below.
  work->listen_running = true;
  auto confirmed = run(account_confirm_deletion(context, owner, *code));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  EXPECT_TRUE(confirmed->is_null());
  // The order is fixed, and the plain "voice" entry shows that the stop was asked for with
  // sign_out set to false.
  EXPECT_EQ(work->calls, (std::vector<std::string>{"voice", "analysis", "cloud_actions"}));
  // Polled because the confirmation may reply before the cloud part has ended.
  EXPECT_TRUE(eventually([&] { return work->cloud_ended->load(); }));
  auto r = receipt();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owner, owner);
  EXPECT_TRUE(r->accepted);
  // Acceptance and local cleaning are separate steps. The data stays until the platform reports
  // that the deletion is complete.
  EXPECT_FALSE(r->local_cleaned);
  EXPECT_EQ(r->created_at, *now_seconds(clock));
  // The secret is 64 lower-case hexadecimal digits. It is what identifies the caller in later
  // status requests, when no sign-in is left.
  ASSERT_EQ(r->secret.size(), 64u);
  EXPECT_EQ(r->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*stored(kAccountDeletionRecord), r->to_text());
  auto requested = platform.deletion(r->id.to_string());
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->user_id, user.id);
  EXPECT_EQ(requested->receipt, r->secret);
  // Signed out here: the sign-in records are gone, and the windows were told.
  EXPECT_FALSE(stored(kRefreshTokenRecord));
  EXPECT_FALSE(stored(kLocalHistoryOwnerRecord));
  EXPECT_EQ(run(account_session(context)).error(), kAuthRequired);
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(desktop->sent()[0].first, "account-changed");

  // A new deletion cannot start meanwhile.
  EXPECT_EQ(run(account_deletion_code(context, owner)).error(), kDeletionPending);

  EXPECT_EQ(*status(), phase(*r, "billing"));
  platform.set_deletion_phase(r->id.to_string(), "auth");
  EXPECT_EQ(*status(), phase(*r, "auth"));
  // Dismissal is refused in the auth phase, and the two checks after it show that the refused call
  // cleaned nothing.
  EXPECT_EQ(dismiss().error(), kDeletionPending);
  EXPECT_FALSE(receipt()->local_cleaned);
  EXPECT_TRUE(local_data_left(owner));

  platform.set_deletion_phase(r->id.to_string(), "completed");
  EXPECT_EQ(*status(), phase(*r, "completed"));
  // The status call that first sees the completed phase also does the clean-up, and records it in
  // the receipt before replying.
  EXPECT_TRUE(receipt()->local_cleaned);
  EXPECT_FALSE(local_data_left(owner));
  // An entry named after the deleted owner remains in the data folder once the clean-up is done.
  EXPECT_TRUE(fs::exists(folder.path() / ("deleted-account-" + owner.to_string())));
  // The status request identifies the deletion by its secret alone.
  const auto asked_status = platform.requests_to(std::string(kDeletionsRoute) + "/" + r->id.to_string());
  // Without this check the loop would pass on an empty list.
  ASSERT_FALSE(asked_status.empty());
  for (const auto& request : asked_status) {
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(request.header("apikey"), platform.publishable_key());
    EXPECT_EQ(request.header("X-Kestro-Platform"), std::string(kRegisteredClientPlatform));
    EXPECT_EQ(request.header("x-region"), std::string("us-east-1"));
    EXPECT_EQ(*json::parse(request.body), (json::Value{{"receipt", r->secret}}));
  }
  EXPECT_EQ(events(), 1u);  // status calls emit nothing

  auto dismissed = dismiss();
  ASSERT_TRUE(dismissed.ok()) << dismissed.error();
  EXPECT_TRUE(dismissed->is_null());
  EXPECT_FALSE(stored(kAccountDeletionRecord));
  // Dismissing sends the second event; the first came from the confirmation.
  EXPECT_EQ(events(), 2u);
  EXPECT_TRUE(status()->is_null());
}

TEST_F(AccountDeletion, ACodeThatIsNotSixDigitsIsRefusedBeforeAnythingHappens) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  // The code is not trimmed: a blank at either end makes it invalid. The last entry has six
  // Arabic-Indic digits, which shows that only the ASCII digits 0 to 9 count.
  for (const char* code : {"12345", "1234567", "12a456", " 12345", "12345 ", "١٢٣٤٥٦"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(run(account_confirm_deletion(context, id_of(user), code)).error(), kInvalidCode);
  }
  EXPECT_TRUE(work->calls.empty());
  // Neither a request nor a stop happened, so the form of the code is checked before anything
  // else.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(AccountDeletion, APendingReceiptStillStopsTheWorkAndRefusesASecondDeletion) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  // A receipt that was stored but not accepted is enough to block a second deletion.
  plant_receipt(id_of(user), false, false);
  EXPECT_EQ(run(account_confirm_deletion(context, id_of(user), "123456")).error(), kDeletionPending);
  EXPECT_EQ(work->calls, (std::vector<std::string>{"voice", "analysis", "cloud_actions"}));
  // The work was stopped before the receipt was looked at, but the code was not sent, so it has
  // not been used up.
  EXPECT_TRUE(platform.requests_to("/auth/v1/verify").empty());
}

TEST_F(AccountDeletion, AFailingStopEndsTheConfirmation) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  work->listen_error = "could not emit";
  EXPECT_EQ(run(account_confirm_deletion(context, id_of(user), "123456")).error(), "could not emit");
  // The analysis and the cloud actions were not asked after the first failure, and no receipt was
  // written.
  EXPECT_EQ(work->calls, (std::vector<std::string>{"voice"}));
  EXPECT_FALSE(receipt());
}

TEST_F(AccountDeletion, WithoutAReceiptTheStatusIsNullAndAsksNobody) {
  auto reply = status();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(AccountDeletion, AnUnconfirmedReceiptCanBeDismissedOnlyAfter180Seconds) {
  const Receipt r = plant_receipt(codec::Uuid::v4(), false, false);
  // The platform does not know this receipt and it was not accepted, so the deletion may not have
  // been requested at all. The reply tells the user to confirm again.
  EXPECT_EQ(*status(), phase(r, "unconfirmed", "REAUTH_REQUIRED"));
  EXPECT_EQ(*stored(kAccountDeletionRecord), r.to_text());  // unchanged

  // At exactly 180 seconds dismissal is still refused; one more second, 181 in all, allows it.
  clock.advance(180s);
  EXPECT_EQ(dismiss().error(), kDeletionPending);
  EXPECT_EQ(events(), 0u);
  clock.advance(1s);
  auto dismissed = dismiss();
  ASSERT_TRUE(dismissed.ok()) << dismissed.error();
  EXPECT_FALSE(receipt());
  EXPECT_EQ(events(), 1u);
}

// An accepted receipt is proof that the platform once knew the deletion. When the platform no
// longer finds it, that is an error, not the unconfirmed phase, and age does not make it
// dismissible.
TEST_F(AccountDeletion, AnAcceptedReceiptThePlatformDoesNotKnowIsNotFoundAndStays) {
  const Receipt r = plant_receipt(codec::Uuid::v4(), true, false);
  clock.advance(1h);
  EXPECT_EQ(status().error(), kDeletionNotFound);
  EXPECT_EQ(dismiss().error(), kDeletionPending);
  EXPECT_EQ(*stored(kAccountDeletionRecord), r.to_text());
}

TEST_F(AccountDeletion, FailedStatusRequestsChangeNothing) {
  const Receipt r = plant_receipt(codec::Uuid::v4(), false, true);
  const std::string path = std::string(kDeletionsRoute) + "/" + r.id.to_string();
  struct Case {
    const char* name;
    Reply reply;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"another receipt's status", Reply::json(200, json::write_compact(phase(Receipt::make(r.owner, 0), "billing"))),
       kDeletionFailed},
      {"a failure status", Reply::json(503, "{}"), kDeletionUnavailable},
      {"a body that is no status", Reply::json(200, R"({"id":"not a uuid","phase":"billing"})"),
       kInvalidPlatformResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.fail_next("POST", path, c.reply);
    EXPECT_EQ(status().error(), c.error);
    EXPECT_EQ(*stored(kAccountDeletionRecord), r.to_text());
    // A prepared reply is used once, so it is set again for the dismissal, which makes its own
    // status request.
    platform.fail_next("POST", path, c.reply);
    // Whatever went wrong with the request, dismissal reports the deletion as pending, because it
    // could not learn that it is over.
    EXPECT_EQ(dismiss().error(), kDeletionPending);
  }
}

TEST_F(AccountDeletion, WithThePlatformUnreachableTheReceiptStays) {
  const Receipt r = plant_receipt(codec::Uuid::v4(), false, true);
  // The receipt is far older than 180 seconds and not accepted. Age alone is not enough: the
  // platform has to answer that it does not know it.
  clock.advance(1h);
  platform.server().stop();
  EXPECT_EQ(status().error(), kNetworkUnavailable);
  EXPECT_EQ(dismiss().error(), kDeletionPending);
  EXPECT_EQ(*stored(kAccountDeletionRecord), r.to_text());
}

TEST_F(AccountDeletion, TheFirstStatusThatNamesARequestedReceiptAcceptsItAndSignsOut) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  const Receipt r = plant_receipt(id_of(user), false, true);
  // The platform's answer proves that the request arrived, even though the confirmation did not
  // see it succeed. The receipt is then marked accepted and its owner is signed out here.
  EXPECT_EQ(*status(), phase(r, "billing"));
  EXPECT_TRUE(receipt()->accepted);
  EXPECT_FALSE(stored(kRefreshTokenRecord));
  EXPECT_FALSE(stored(kLocalHistoryOwnerRecord));
  const std::string after_first = *stored(kAccountDeletionRecord);
  EXPECT_EQ(*status(), phase(r, "billing"));
  // A repeated status with the same phase leaves the stored receipt as it was.
  EXPECT_EQ(*stored(kAccountDeletionRecord), after_first);
}

TEST_F(AccountDeletion, TheSignInOfAnotherAccountIsLeftAlone) {
  auto other = platform.add_user("grace@example.com");
  sign_in(other);
  // The receipt belongs to a random owner, not to the account signed in. Signing out compares the
  // two, so the token and the history owner stay.
  const Receipt r = plant_receipt(codec::Uuid::v4(), true, true);
  EXPECT_EQ(*status(), phase(r, "billing"));
  EXPECT_TRUE(stored(kRefreshTokenRecord));
  EXPECT_EQ(stored(kLocalHistoryOwnerRecord), std::optional<std::string>(other.id));
}

TEST_F(AccountDeletion, AFailedClean_upIsReportedAsAPhaseAndRetried) {
  const codec::Uuid owner = codec::Uuid::v4();
  const Receipt r = plant_receipt(owner, true, true);
  platform.set_deletion_phase(r.id.to_string(), "completed");
  local_data(owner);
  fs::create_directories(folder.path() / "cloud-actions");
  // A plain file stands where the clean-up expects the owner's folder, which makes that step fail.
  test_support::write_text(folder.path() / "cloud-actions" / owner.to_string(), "a file, not a folder");

  // The platform is done but the local part is not. The failure comes back as a phase in a
  // successful reply, and local_cleaned stays false so that the next status call tries again.
  EXPECT_EQ(*status(), phase(r, "local_cleanup", "LOCAL_DELETE_FAILED"));
  EXPECT_FALSE(receipt()->local_cleaned);
  EXPECT_EQ(dismiss().error(), kDeletionPending);

  fs::remove(folder.path() / "cloud-actions" / owner.to_string());
  EXPECT_EQ(*status(), phase(r, "completed"));
  EXPECT_TRUE(receipt()->local_cleaned);
  EXPECT_FALSE(local_data_left(owner));
  // Cleaned: later calls pass the status through and clean nothing again.
  local_data(codec::Uuid::v4());
  // The time of the last write would change if the document were written again, so comparing it
  // shows that the second status call left the file alone.
  const auto before = fs::last_write_time(folder.path() / "sessions.json");
  EXPECT_EQ(*status(), phase(r, "completed"));
  EXPECT_EQ(fs::last_write_time(folder.path() / "sessions.json"), before);
  EXPECT_TRUE(dismiss().ok());
}

TEST_F(AccountDeletion, TheClean_upWaitsForTheTranscriptStoresWritePermit) {
  const codec::Uuid owner = codec::Uuid::v4();
  const Receipt r = plant_receipt(owner, true, true);
  platform.set_deletion_phase(r.id.to_string(), "completed");
  local_data(owner);
  // The test takes the permit first, so the clean-up has to queue behind it.
  auto held = run(deletion->library.lock());
  ASSERT_TRUE(held.ok());
  // Started on its own and joined later, because the command cannot finish while the test holds
  // the permit.
  auto polling = async::spawn_joinable(runtime, account_deletion_status(context));
  // The status request went out; the clean-up now waits for the permit.
  ASSERT_TRUE(eventually([&] { return status_requests(r) == 1; }));
  // A waiter on the mutex shows that the clean-up has reached the permit, so the data check that
  // follows is not just early.
  ASSERT_TRUE(eventually([&] { return deletion->library.waiting() == 1; }));
  EXPECT_TRUE(local_data_left(owner));
  // Must come before the join, or both sides would wait for each other.
  held->unlock();
  auto reply = run(polling.join());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, phase(r, "completed"));
  EXPECT_FALSE(local_data_left(owner));
}

TEST_F(AccountDeletion, AFailedDeletionRequestLeavesTheRequestedReceiptAndTheSignIn) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  platform.set_otp_code("ada@example.com", "424242");
  // The code is accepted and the request after it fails.
  platform.fail_next("POST", kDeletionsRoute, Reply::json(503, "{}"));
  EXPECT_EQ(run(account_confirm_deletion(context, id_of(user), "424242")).error(), kPlatformUnavailable);
  auto r = receipt();
  ASSERT_TRUE(r);
  // The receipt is stored before the request is sent, so it survives the failure with accepted
  // still false. If the request did arrive after all, a later status call can still find out.
  EXPECT_FALSE(r->accepted);
  EXPECT_TRUE(stored(kRefreshTokenRecord));
  EXPECT_EQ(stored(kLocalHistoryOwnerRecord), std::optional<std::string>(user.id));
  // One event was sent although the deletion did not go through; a wrong code sends none.
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(*status(), phase(*r, "unconfirmed", "REAUTH_REQUIRED"));
}

TEST_F(AccountDeletion, AWrongCodeIsTheAuthServicesRefusal) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  platform.set_otp_code("ada@example.com", "424242");
  EXPECT_EQ(run(account_confirm_deletion(context, id_of(user), "000000")).error(), kAuthFailed);
  // No receipt is written for a code that was refused, so the user can try again at once.
  EXPECT_FALSE(receipt());
  EXPECT_EQ(events(), 0u);
}

TEST_F(AccountDeletion, TheCommandsActOnlyForTheSignedInAccount) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  // The owner passed in must be the account signed in at that moment. A request made for an
  // earlier account fails instead of acting on the present one.
  EXPECT_EQ(run(account_deletion_code(context, codec::Uuid::v4())).error(), kAccountChanged);
  EXPECT_EQ(run(account_confirm_deletion(context, codec::Uuid::v4(), "123456")).error(), kAccountChanged);
  EXPECT_FALSE(receipt());
}

TEST_F(AccountDeletion, AnUnreadableReceiptFails) {
  // Valid JSON, but without most of the fields. Both commands report a failure rather than treat
  // it as no receipt, which would hide a deletion still under way.
  ASSERT_TRUE(credentials().write_verified(kAccountDeletionRecord, R"({"id":"x"})").ok());
  EXPECT_EQ(status().error(), kDeletionFailed);
  EXPECT_EQ(dismiss().error(), kDeletionFailed);
}

TEST(DeletionReceipt, ReadsOnlyWholeReceipts) {
  const Receipt r = Receipt::make(codec::Uuid::v4(), 1'700'000'000);
  const auto read = Receipt::parse(r.to_text());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_text(), r.to_text());
  // White space around the object is accepted, but the last check shows that another character
  // after it is not.
  EXPECT_TRUE(Receipt::parse(" " + r.to_text() + "\n"));

  json::Value whole = *json::parse(r.to_text());
  // Fixes the order of the fields as well as their names.
  EXPECT_EQ(std::vector<std::string>({"id", "owner", "secret", "accepted", "local_cleaned", "created_at"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [key, value] : whole.items()) keys.push_back(key);
              return keys;
            }());
  // An unknown field does not stop a receipt from being read, although a missing one does.
  auto extra = whole;
  extra["later"] = 1;
  EXPECT_TRUE(Receipt::parse(json::write_compact(extra)));
  for (const char* key : {"id", "owner", "secret", "accepted", "local_cleaned", "created_at"}) {
    SCOPED_TRACE(key);
    auto missing = whole;
    missing.erase(key);
    EXPECT_FALSE(Receipt::parse(json::write_compact(missing)));
  }
  // Types are not converted: the text "true" and the number 0 are not booleans here. The creation
  // time must be a whole number and not negative, so -1 and 1.5 both fail.
  const std::vector<std::pair<const char*, json::Value>> wrong = {
      {"id", "not-a-uuid"}, {"owner", 7}, {"secret", nullptr}, {"accepted", "true"}, {"local_cleaned", 0},
      {"created_at", -1},   {"created_at", 1.5}};
  for (const auto& [key, value] : wrong) {
    SCOPED_TRACE(key);
    auto changed = whole;
    changed[key] = value;
    EXPECT_FALSE(Receipt::parse(json::write_compact(changed)));
  }
  EXPECT_FALSE(Receipt::parse(r.to_text() + "x"));
}

}  // namespace
}  // namespace kestro::platform::testing
