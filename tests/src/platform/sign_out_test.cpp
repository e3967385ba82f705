/*
 * Exercises account_logout and resume_sign_out against a fake account platform, with faults
 * injected into credential deletion, the server's reply, event delivery and the work to be
 * stopped. The SignOut fixture puts the store into a cell, builds a context over it, and shares a
 * recording work host and event windows with that context. A test runs the command, then reads
 * back the remaining records, files, server requests, events and notices. Tests needing another
 * configuration, address or clock build their own store and cell, often borrowing the fixture
 * store's configuration. Events and notices accumulate through a test, so their counts cover all
 * sign-outs so far.
 */
#include "src/platform/sign_out.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/timers.h"
#include "src/account/errors.h"
#include "tests/src/account/platform_fixture.h"
#include "tests/src/platform/sign_out_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::testing {
namespace {

using namespace std::chrono_literals;
using test_support::read_text;
using test_support::Reply;
using test_support::write_text;

// Path without the query: the real request target also carries "?scope=local", so hooks compare
// this with the request's path.
constexpr const char* kLogoutRoute = "/auth/v1/logout";

// The features sign-out stops: what it was asked, and how each answers.
class RecordingWork final : public AccountWorkHost {
 public:
  asio::awaitable<ListenStop> stop_listen(bool sign_out) override {
    // A wrong flag gives a different string, so comparing the call list also checks that the stop
    // was asked for as part of a sign-out.
    calls.push_back(sign_out ? "voice" : "voice (not sign-out)");
    ListenStop stop;
    if (listen_fails) stop.stopped = Err(std::string("could not emit"));
    // Handed over even when the stop itself failed; empty unless a test sets it.
    stop.end_cloud = end_cloud;
    co_return stop;
  }
  bool cancel_capture_analysis() override {
    calls.push_back("analysis");
    return true;
  }
  Status cancel_cloud_actions() override {
    // Recorded before the failure is returned, so the call list shows attempts, not successes.
    calls.push_back("cloud_actions");
    if (cloud_actions_fail) return Err(std::string("ACTION_STATE_UNAVAILABLE"));
    return {};
  }

  // Has no lock. Read it once the sign-out has finished or is known to be held, when nothing can
  // be appending.
  std::vector<std::string> calls;
  bool listen_fails = false;
  bool cloud_actions_fail = false;
  // The cloud end of a listen session, run by the sign-out; the hung-work test makes it wait on a
  // lock that is not released.
  std::function<asio::awaitable<void>()> end_cloud;
};

// Waits until `lock` is free (never, while the test holds it).
asio::awaitable<void> wait_for(std::shared_ptr<async::Mutex<>> lock) { auto taken = co_await lock->lock(); }

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t closed_port() {
  // The socket is bound but never listens, and is closed before returning, so a connection to the
  // port is refused as long as no other process takes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port at bind; getsockname then reads back
  // which one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // In and out: the buffer's size going in, the address's actual size coming back.
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and has to be converted before it is put into a URL.
  return ntohs(address.sin_port);
}

class SignOut : public PlatformFixture {
 protected:
  SignOut() {
    // The commands find the store through the cell, so it has to be filled before any of them
    // runs.
    cell->set(store);
    context = context_for(cell, folder.path(), desktop, work);
    // Tells the store where to write its marker, as the crash test's store_for and next_start
    // below also do.
    store->remember_sign_out_marker(marker_path());
  }

  std::filesystem::path file(const char* name) const { return folder.path() / name; }
  std::filesystem::path marker_path() const { return folder.path() / kSignedOutMarker; }
  std::size_t logouts() const { return platform.requests_to(kLogoutRoute).size(); }
  // Lists which of these four credential records still exist, in the order given here; an empty
  // result means the sign-out left none of them.
  std::vector<std::string> records() const {
    std::vector<std::string> left;
    for (auto record :
         {kLocalHistoryOwnerRecord, kRefreshTokenRecord, kLoginAttemptRecord, kSignedOutSupersededRecord}) {
      if (stored(record)) left.emplace_back(record);
    }
    return left;
  }
  // Signed in with a token in memory and the two account files written.
  void signed_in_with_files(const test_support::FakeAccountPlatform::User& user) {
    // The session request after signing in is what brings an access token into memory. The files
    // hold a bare object because the tests look only at whether they exist.
    sign_in(user);
    ASSERT_TRUE(run(account_session(context)).ok());
    write_text(file(kAccountCacheFile), "{}");
    write_text(file(kLoginProviderFile), "{}");
  }
  void expect_account_changed_once() {
    const auto sent = desktop->sent();
    // Fatal, because the next lines index the first event. It counts events since the test began,
    // so it no longer holds after a second successful sign-out.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "account-changed");
    EXPECT_TRUE(sent[0].second.is_null());
  }
  // Data of the logout reports with this message, oldest first, so a later notice is found at a
  // higher index.
  std::vector<json::Value> notices(std::string_view message) const {
    std::vector<json::Value> found;
    for (const auto& event : reports->events_for(kLogoutOperation)) {
      if (event.message == message) found.push_back(event.data);
    }
    return found;
  }

  test_support::TempFolder folder;
  std::shared_ptr<PlatformStoreCell> cell = std::make_shared<PlatformStoreCell>();
  std::shared_ptr<EventWindows> desktop = std::make_shared<EventWindows>();
  // Shared with the context, so a flag set in a test body takes effect at the next sign-out.
  std::shared_ptr<RecordingWork> work = std::make_shared<RecordingWork>();
  PlatformContext context;
};

TEST_F(SignOut, WithNothingStoredItStopsTheWorkTellsTheWindowsAndCallsNoServer) {
  auto reply = run(account_logout(context));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(work->calls, (std::vector<std::string>{"voice", "analysis", "cloud_actions"}));
  EXPECT_EQ(logouts(), 0u);
  EXPECT_EQ(refreshes(), 0u);
  expect_account_changed_once();
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_FALSE(store->sign_out_pending());
  // The generation is 0 in a new store, and one sign-out raises it by one even when nobody was
  // signed in.
  EXPECT_EQ(store->session_generation()->load(), 1u);
}

TEST_F(SignOut, ASignedInAccountIsEndedOnTheServerAndForgottenHere) {
  auto user = platform.add_user("ada@example.com");
  signed_in_with_files(user);
  // Kept so that it can be put back at the end, after the sign-out has deleted the stored copy.
  const std::string refresh = *stored(kRefreshTokenRecord);
  // An unfinished login attempt has to disappear along with the session's own records.
  ASSERT_TRUE(credentials().write_verified(kLoginAttemptRecord, "{}").ok());

  auto reply = run(account_logout(context));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto sent = platform.requests_to(kLogoutRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/auth/v1/logout?scope=local");
  EXPECT_EQ(sent[0].header("apikey"), platform.publishable_key());
  EXPECT_TRUE(sent[0].header("authorization")->starts_with("Bearer "));
  EXPECT_TRUE(notices(kServerDidNotConfirm).empty());

  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(std::filesystem::exists(file(kAccountCacheFile)));
  EXPECT_FALSE(std::filesystem::exists(file(kLoginProviderFile)));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  expect_account_changed_once();
  EXPECT_FALSE(store->has_startup_account());
  EXPECT_EQ(run(account_session(context)).error(), kAuthRequired);
  // The server ended the session: its refresh token is no longer accepted either.
  ASSERT_TRUE(credentials().write_verified(kRefreshTokenRecord, refresh).ok());
  EXPECT_EQ(run(account_session(context)).error(), kAuthRequired);
}

TEST_F(SignOut, AServerThatDoesNotConfirmIsNotedAndTheSignOutCompletesLocally) {
  auto user = platform.add_user("ada@example.com");
  signed_in_with_files(user);
  // Applies to the next logout request, so the 401 is what this sign-out sees; it must end up as
  // the notice's status.
  platform.fail_next("POST", kLogoutRoute, Reply::json(401, R"({"code":401})"));
  ASSERT_TRUE(run(account_logout(context)).ok());
  EXPECT_EQ(notices(kServerDidNotConfirm), (std::vector<json::Value>{json::Value{{"status", 401}}}));
  EXPECT_TRUE(records().empty());

  // Unreachable: a store whose platform address has nothing listening, with a token in memory.
  PlatformStoreOptions options;
  options.secrets = memory;
  options.clock = &clock;
  options.runtime = &runtime;
  const std::string origin = "https://127.0.0.1:" + std::to_string(closed_port());
  // Takes the fixture store's configuration and replaces the address alone, so everything else
  // stays valid.
  options.load_config = [origin, loader = store] {
    auto config = loader->load_config();
    if (config.ok()) config->supabase_url = origin + "/";
    return config;
  };
  auto unreachable = *PlatformStore::create(std::move(options));
  {
    // Placed directly into the store, because an unreachable platform could not issue or refresh a
    // token.
    Session session;
    session.access_token = platform.issue_access_token(user);
    session.user = AccountUser{user.id, user.email};
    // One hour ahead of the test's clock, so the token counts as current and the sign-out tries
    // the server with it.
    session.expires_at = clock.host() + 3600s;
    // The session may be replaced only on the store's sequence, hence run_sync.
    ASSERT_TRUE(unreachable->sequence()
                    .run_sync([&] { unreachable->replace_session_on_sequence(std::move(session)); })
                    .ok());
  }
  auto other_cell = std::make_shared<PlatformStoreCell>();
  other_cell->set(unreachable);
  auto reply = run(account_logout(context_for(other_cell, folder.path(), desktop, work)));
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(notices(kServerDidNotConfirm).size(), 2u);
  // No HTTP reply arrived, so the status is null. Index 1 is this sign-out; index 0 is the earlier
  // 401.
  EXPECT_EQ(notices(kServerDidNotConfirm)[1], (json::Value{{"status", nullptr}}));
  EXPECT_FALSE(*unreachable->sequence().run_sync([&] { return unreachable->session_on_sequence().has_value(); }));
}

TEST_F(SignOut, ACredentialStoreRefusalKeepsTheMarkerAndTheNextStartFinishesTheSignOut) {
  auto user = platform.add_user("ada@example.com");
  signed_in_with_files(user);
  // Refuses deletion of this one record; the others can still be erased, which the check on
  // records() relies on.
  faults->failing_erases.insert(std::string(kRefreshTokenRecord));

  auto reply = run(account_logout(context));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kCouldNotRemoveCredential);
  EXPECT_EQ(records(), std::vector<std::string>{std::string(kRefreshTokenRecord)}) << "every other record went";
  EXPECT_TRUE(std::filesystem::exists(marker_path()));
  EXPECT_TRUE(store->sign_out_pending());
  expect_account_changed_once();
  EXPECT_FALSE(std::filesystem::exists(file(kAccountCacheFile)));
  EXPECT_FALSE(std::filesystem::exists(file(kLoginProviderFile)));
  // The refresh token is still stored at this point, so it is the pending flag that withholds a
  // session.
  EXPECT_EQ(run(account_session(context)).error(), kAuthRequired) << "no token while the sign-out is pending";
  EXPECT_TRUE(notices(kNeitherRemovedNorRecorded).empty()) << "the marker was recorded";

  // The next start, still refused: the notice, and everything stays for the start after.
  auto next_start = [&]() -> std::shared_ptr<PlatformStore> {
    // A new store over the same credentials and marker stands for a restart: pending state is not
    // carried over in memory but derived from the marker file, and must be set before resuming.
    auto again = *PlatformStore::create(PlatformStoreOptions{faults, {}, &clock, &runtime,
                                                             [loader = store] { return loader->load_config(); }});
    again->remember_sign_out_marker(marker_path());
    if (std::filesystem::exists(marker_path())) again->set_sign_out_pending();
    // Resuming succeeds even while the deletion is still refused; the failure shows as a notice
    // and as a marker that stays.
    EXPECT_TRUE(run(resume_sign_out(again, config)).ok());
    return again;
  };
  auto refused = next_start();
  EXPECT_EQ(notices(kResumeStillFailed).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(marker_path()));
  EXPECT_TRUE(refused->sign_out_pending());

  // With the fault gone, the same start sequence deletes the remaining record and then the marker.
  faults->failing_erases.clear();
  auto finished = next_start();
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_FALSE(finished->sign_out_pending());
  EXPECT_EQ(desktop->sent().size(), 1u) << "resuming emits nothing";
}

TEST_F(SignOut, BothTheMarkerAndTheDeletionFailingIsReported) {
  auto user = platform.add_user("ada@example.com");
  signed_in_with_files(user);
  faults->failing_erases.insert(std::string(kLocalHistoryOwnerRecord));
  std::filesystem::create_directory(marker_path());  // a folder where the marker goes: no write
  auto reply = run(account_logout(context));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(notices(kNeitherRemovedNorRecorded).size(), 1u);
  // With no marker on disk, the flag in this store is what still blocks the account.
  EXPECT_TRUE(store->sign_out_pending());
}

TEST_F(SignOut, ResumingDeletesTheRecordsUnlessALaterSignInSupersededTheMarker) {
  // One marker text against the superseding record a later sign-in would leave. The records are
  // kept when the two match: in the second case the marker ends in a newline and still matches the
  // record without one, while in the third the ids differ and the records go.
  struct Case {
    const char* marker;
    const char* superseded;  // nullptr: no record
    bool records_kept;
  };
  const Case cases[] = {
      {"5f0c7c8e-3c0e-4a55-9a43-7c1f0d2f6a11", "5f0c7c8e-3c0e-4a55-9a43-7c1f0d2f6a11", true},
      {"5f0c7c8e-3c0e-4a55-9a43-7c1f0d2f6a11\n", "5f0c7c8e-3c0e-4a55-9a43-7c1f0d2f6a11", true},
      {"5f0c7c8e-3c0e-4a55-9a43-7c1f0d2f6a11", "0d9a9c5e-6f41-4c8e-8f8f-5b0e2f1a7c22", false},
      {"5f0c7c8e-3c0e-4a55-9a43-7c1f0d2f6a11", nullptr, false},
      // An empty marker never matches, not even an empty record.
      {"", "", false},
  };
  auto user = platform.add_user("ada@example.com");
  for (const Case& c : cases) {
    // Signs in again each time, because a case that does not match deletes the records the next
    // one needs.
    sign_in(user);
    if (c.superseded) {
      ASSERT_TRUE(credentials().write_verified(kSignedOutSupersededRecord, c.superseded).ok());
    }
    write_text(marker_path(), c.marker);
    // Set by hand, since resume_sign_out acts on this flag and not on the file, as the end of this
    // test shows.
    store->set_sign_out_pending();
    ASSERT_TRUE(run(resume_sign_out(store, config)).ok());
    // The marker goes in both outcomes; only the fate of the credentials differs.
    EXPECT_FALSE(std::filesystem::exists(marker_path())) << c.marker;
    EXPECT_FALSE(store->sign_out_pending());
    EXPECT_EQ(stored(kRefreshTokenRecord).has_value(), c.records_kept) << c.marker;
    EXPECT_EQ(stored(kLocalHistoryOwnerRecord).has_value(), c.records_kept) << c.marker;
    (void)credentials().remove(kSignedOutSupersededRecord);
  }
  // Not pending: there is nothing to finish, whatever lies on disk.
  sign_in(user);
  write_text(marker_path(), "x");
  ASSERT_TRUE(run(resume_sign_out(store, config)).ok());
  EXPECT_TRUE(std::filesystem::exists(marker_path()));
  EXPECT_TRUE(stored(kRefreshTokenRecord).has_value());
}

TEST_F(SignOut, FailuresToStopWorkAreReportedByStepAndTheSignOutGoesOn) {
  work->listen_fails = true;
  work->cloud_actions_fail = true;
  ASSERT_TRUE(run(account_logout(context)).ok());
  const auto failed = notices(kCouldNotStopWork);
  // In the order the work is stopped. The capture analysis has no entry because its cancellation
  // did not fail.
  EXPECT_EQ(failed, (std::vector<json::Value>{json::Value{{"step", "voice"}}, json::Value{{"step", "cloud_actions"}}}));
  // "could not emit" is the text RecordingWork returns for the voice step; only the step's name
  // may appear in the report.
  EXPECT_EQ(failed[0].dump().find("could not emit"), std::string::npos) << "the error text is not sent";
  expect_account_changed_once();
}

TEST_F(SignOut, AFailedEventIsTheReplyOnlyWhenEverythingElseSucceeded) {
  desktop->refuse = true;
  auto reply = run(account_logout(context));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kAccountEventFailed);

  // Now the event and a deletion both fail, and the deletion's error must win. This test stores no
  // login attempt, so the erase has to be tried regardless.
  faults->failing_erases.insert(std::string(kLoginAttemptRecord));
  reply = run(account_logout(context));
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error(), kAccountEventFailed);
}

TEST_F(SignOut, AnInvalidConfigurationChangesNothing) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  PlatformStoreOptions options;
  options.secrets = memory;
  options.runtime = &runtime;
  // Loading always fails, so the sign-out must return this error before it does anything else.
  options.load_config = [] { return Result<PlatformConfig>(Err(std::string(kPlatformNotConfigured))); };
  auto broken = *PlatformStore::create(std::move(options));
  auto broken_cell = std::make_shared<PlatformStoreCell>();
  broken_cell->set(broken);
  auto reply = run(account_logout(context_for(broken_cell, folder.path(), desktop, work)));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kPlatformNotConfigured);
  // No work stopped, no event, generation still 0 and the token still stored: the configuration is
  // checked ahead of every step with an effect.
  EXPECT_TRUE(work->calls.empty());
  EXPECT_TRUE(desktop->sent().empty());
  EXPECT_EQ(broken->session_generation()->load(), 0u);
  EXPECT_TRUE(stored(kRefreshTokenRecord).has_value());
}

TEST_F(SignOut, TwoSignOutsAtOnceRunOneAfterTheOther) {
  auto user = platform.add_user("ada@example.com");
  signed_in_with_files(user);
  // The first sign-out's server call is held until the second has been started.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  // Blocks the logout request inside the fake server, keeping the first sign-out in the middle of
  // its flow. `held` reports arrival and `release` lets it go.
  platform.set_request_hook([&](const test_support::RecordedRequest& request) {
    if (request.path != kLogoutRoute) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  auto first = async::spawn_joinable(runtime, account_logout(context));
  {
    std::unique_lock lock(mutex);
    // Bounded, so a request that never arrives fails the test instead of hanging it.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return held; }));
  }
  auto second = async::spawn_joinable(runtime, account_logout(context));
  // The second waits for the first flow to end: it has not even stopped the work.
  ASSERT_TRUE(eventually([&] { return store->gate().flows_waiting() == 1; }));
  // Three calls are one sign-out's worth: voice, analysis and cloud actions. After the release the
  // second adds three more, making six.
  EXPECT_EQ(work->calls.size(), 3u);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_TRUE(run(first.join()).ok());
  EXPECT_TRUE(run(second.join()).ok());
  EXPECT_EQ(work->calls.size(), 6u);
  EXPECT_EQ(logouts(), 1u) << "the second found no token";
  EXPECT_EQ(desktop->sent().size(), 2u);
  EXPECT_TRUE(records().empty());
  // The hook captures locals of this test by reference, while the platform belongs to the fixture
  // and outlives them.
  platform.set_request_hook(nullptr);
}

// Hung work never holds sign-out longer than its bounds: 4 s for a listen session's cloud end,
// 5 s for running platform work and 5 s for the server's reply, on a clock moved by hand.
TEST_F(SignOut, HungWorkDelaysSignOutOnlyByItsBounds) {
  // Timers due on this runtime fire when the test advances them, so the bounds are checked exactly
  // and without real waiting.
  auto timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime manual{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  PlatformStoreOptions options;
  options.secrets = memory;
  options.http.trusted_ca_pem = test_support::test_pki().ca_pem;
  options.clock = &clock;
  options.runtime = &manual;
  options.load_config = [loader = store] { return loader->load_config(); };
  auto hung = *PlatformStore::create(std::move(options));
  auto hung_cell = std::make_shared<PlatformStoreCell>();
  hung_cell->set(hung);
  PlatformContext hung_context = context_for(hung_cell, folder.path(), desktop, work);
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  // Gets a token before anything hangs, so that the sign-out has a session to end at the server.
  ASSERT_TRUE(async::block_on(manual, account_session(hung_context), 120s).ok());

  auto never = std::make_shared<async::Mutex<>>();
  // Held until the end of the test, so whoever waits for this lock stays stuck until never_guard
  // is reset.
  auto never_guard = never->try_lock();
  work->end_cloud = [never] { return wait_for(never); };
  // Occupies the gate as running platform work and then waits on the held lock. The pointers are
  // parameters, not captures, because parameters are copied into the coroutine's frame while the
  // lambda is a temporary that is gone before the coroutine ends.
  auto reader = async::spawn_joinable(manual, [](std::shared_ptr<PlatformStore> s,
                                                 std::shared_ptr<async::Mutex<>> n) -> asio::awaitable<void> {
    auto shared = co_await s->gate().work();
    auto forever = co_await n->lock();
  }(hung, never));
  // An exclusive change being refused shows that the reader has its shared hold; starting earlier
  // could let the sign-out pass without waiting.
  ASSERT_TRUE(eventually([&] { return !hung->gate().try_change().has_value(); }));
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool left = false;  // the held request has left the hook, which uses the three above
  platform.set_request_hook([&](const test_support::RecordedRequest& request) {
    if (request.path != kLogoutRoute) return;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
    left = true;
    changed.notify_all();
  });

  auto signing_out = async::spawn_joinable(manual, account_logout(hung_context));
  ASSERT_TRUE(timers->wait_for_pending(1));
  // The three bounds follow one another: counted from the start, the cloud end is given up at 4 s,
  // the platform work at 9 s and the server at 14 s.
  EXPECT_EQ(timers->next_due(), timers->now() + 4s);
  timers->advance(4s);
  ASSERT_TRUE(timers->wait_for_pending(1));
  EXPECT_EQ(timers->next_due(), timers->now() + 5s) << "waiting for the platform work";
  timers->advance(5s);
  // The logout request and the wait for its reply start apart: wait until both are under way.
  ASSERT_TRUE(eventually([&] { return logouts() == 1 && timers->next_due() == timers->now() + 5s; }))
      << "waiting for the server";
  timers->advance(5s);
  auto reply = async::block_on(manual, signing_out.join(), 120s);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(notices(kDidNotWaitForWork).size(), 1u);
  // The reply was given up on, so the status is null although the request did reach the server.
  EXPECT_EQ(notices(kServerDidNotConfirm), (std::vector<json::Value>{json::Value{{"status", nullptr}}}));
  EXPECT_TRUE(records().empty());
  {
    // Lets the held request finish and waits until it has left the hook, because the hook uses
    // this test's mutex, condition variable and flags.
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return left; }));
  }
  // Releases the lock so that the reader can end; without this the join below would run into its
  // time limit.
  never_guard.reset();
  (void)async::block_on(manual, reader.join(), 120s);
  platform.set_request_hook(nullptr);
}

}  // namespace
}  // namespace kestro::platform::testing
