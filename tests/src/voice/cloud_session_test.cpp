// The listen session client against the fake platform: the open and control requests, their
// checks, lost replies, the end after a stop, and the recovery marker.
#include "src/voice/cloud/cloud.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "src/account/platform_store.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/cloud/session_recovery.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/fake_platform_store.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/src/voice/voice_store_access.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace kestro::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using Fault = test_support::FakeAccountPlatform::SessionFault;

// Runs the session calls on a two-thread runtime while the test thread blocks in `run()` or
// `joined()`. The fixture joins a signed-in store, the fake platform, a manual clock, a lease
// window and the stop and finish flags, and `open()` hands these same objects to the session, so a
// test can act on them from outside. Results are judged by the returned code and by the exact
// bodies and paths the fake recorded. Time moves only through `timers->advance`, so a test of a
// time limit spawns the work, waits until it is seen to be under way, and only then advances. The
// recovery tests instead write a marker file by hand and check what is left on disk, what was sent
// and what was reported.
constexpr std::string_view kApi = "/functions/v1/platform/v1/";
// The text of this id is also written out in the expected routes and bodies below, so changing it
// here means changing them too.
const auto kListenId = codec::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();

// `kApi` ends in a slash, so routes are given without a leading one. The fake matches on the full
// path, while the recovery test cuts the same prefix off again to compare short routes.
std::string api(std::string_view route) { return std::string(kApi) + std::string(route); }

// A signed-in platform store on a runtime whose timers move only by hand.
class CloudSessionTest : public ::testing::Test {
 protected:
  // The order matters: the sign-in is written to the credentials of the store's loaded config, so
  // the store must exist first, and the marker path is derived from `owner`.
  CloudSessionTest() {
    store = platform::testing::fake_platform_store(fake, faults, clock, runtime);
    platform::testing::write_sign_in(store->load_config()->credentials(faults), fake, user);
    owner = codec::Uuid::parse(user.id).value();
    marker = session_recovery::path(data.path(), owner);
  }
  // The store is stopped here, before the members are destroyed, while the runtime, the clock and
  // the fake it was built on still exist. A stop that does not succeed fails the test.
  ~CloudSessionTest() override { EXPECT_TRUE(store->stop(std::chrono::seconds(120))); }

  // Each call builds a new context, so a test can add a store or an `emit` to its own copy without
  // affecting other requests. The lambda holds its own shared pointer to the store, but the clock
  // is passed by address and must outlive the context.
  CloudContext context() const {
    CloudContext context;
    context.voice.clock = &clock;
    context.platform = [store = store] { return store; };
    return context;
  }
  // For work already started with `spawn_joinable`, so that the test can move time or raise a flag
  // between the start and this wait.
  template <class T>
  auto joined(async::JoinHandle<T>& handle) {
    return async::block_on(runtime, handle.join(), std::chrono::seconds(60));
  }
  // Only for work that finishes without a timer firing: the test thread is blocked here and cannot
  // advance the clock meanwhile.
  template <class T>
  auto run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work), std::chrono::seconds(60));
  }
  // The bodies keep the order in which the fake lists its requests; callers compare the whole list
  // or take its front.
  std::vector<std::string> bodies(std::string_view route) const {
    std::vector<std::string> out;
    for (const auto& request : fake.requests_to(api(route))) out.push_back(request.body);
    return out;
  }
  // Matches by substring, so plain opens, demo opens and the control routes under a session all
  // count, and requests whose path lacks "sessions" do not.
  std::size_t listen_requests() const {
    std::size_t count = 0;
    for (const auto& request : fake.requests()) count += request.path.find("sessions") != std::string::npos;
    return count;
  }
  // Opens on the fake first and builds the session from the lease that came back. The session
  // receives the fixture's own window and the receivers of its flags, so a test can stop it
  // through `stop.first` and read the window it renews.
  std::shared_ptr<CloudSession> open(const codec::Uuid& id) {
    auto opened = run(open_session(context(), id, owner, std::nullopt, stop.second, window));
    EXPECT_TRUE(opened.ok()) << opened.error();
    CloudSession::Options options{id,           owner,         *opened,           marker,  window,
                                  stop.second,  finish.second, clock.monotonic(), voice->shared_sequence()};
    return std::make_shared<CloudSession>(std::move(options));
  }

  test_support::FakeAccountPlatform fake;
  // Initialised by a call on `fake`, so it must stay declared after it.
  test_support::FakeAccountPlatform::User user = fake.add_user("ada@example.com");
  test_support::TempFolder data;
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  time::ManualClock clock;
  // The clock, the timers and the runtime are each built from the one before, so their order of
  // declaration is fixed. The timers and the contexts share this one clock.
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<platform::testing::MemorySecrets> memory = std::make_shared<platform::testing::MemorySecrets>();
  std::shared_ptr<platform::testing::FaultySecrets> faults = std::make_shared<platform::testing::FaultySecrets>(memory);
  std::shared_ptr<platform::PlatformStore> store;
  codec::Uuid owner;
  fs::path marker;
  // `first` is the sender a test uses to raise the flag, `second` the receiver passed to the
  // client; both this flag and `finish` start as false.
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> finish = async::watch(false);
  std::shared_ptr<LeaseWindow> window = closed_window();
  // The Listen store whose sequence the sessions' state lives on.
  std::shared_ptr<VoiceStore> voice = std::make_shared<VoiceStore>(runtime);
};

// The bodies are compared as exact text, so a real session must leave `scenario_id` out altogether
// rather than send it as null. The scenario also selects the route: with one, the open goes to
// `listen-demo/sessions`.
TEST_F(CloudSessionTest, OpenSendsTheIdAndADemoAlsoItsScenario) {
  auto real = run(open_session(context(), kListenId, owner, std::nullopt, stop.second, window));
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_EQ(real->session_id, kListenId);
  EXPECT_EQ(real->status, "listening");
  EXPECT_EQ(bodies("sessions"), (std::vector<std::string>{R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"}));

  const auto demo_id = codec::Uuid::parse("6fa459ea-ee8a-4ca4-894e-db77e160355e").value();
  auto demo = run(open_session(context(), demo_id, owner, std::string("interview-1"), stop.second, window));
  ASSERT_TRUE(demo.ok()) << demo.error();
  EXPECT_EQ(demo->demo_scenario_id, "interview-1");
  EXPECT_EQ(bodies("listen-demo/sessions"),
            (std::vector<std::string>{R"({"id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","scenario_id":"interview-1"})"}));
}

TEST_F(CloudSessionTest, RequestsThatFailWithoutRetry) {
  // Another account's credentials: nothing is sent.
  const auto other = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
  json::Value body{{"id", kListenId.to_string()}};
  // The store is signed in as `owner`, so the mismatch is found before anything goes out and the
  // count stays at 0.
  auto foreign = run(request(context(), "sessions", body, other));
  EXPECT_EQ(foreign.error(), platform::kAccountChanged);
  EXPECT_EQ(listen_requests(), 0u);

  // Valid JSON without a required lease field.
  fake.fail_next("POST", api("sessions"), test_support::Reply::json(200, R"({"session_id":"x"})"));
  // The reply is a 200 that parses, so the failure comes from reading the lease. The count goes
  // from 0 to 1 and no further, which shows that a malformed reply is not asked for again.
  auto unread = run(open_session(context(), kListenId, owner, std::nullopt, stop.second, window));
  EXPECT_EQ(unread.error(), platform::kInvalidPlatformResponse);
  EXPECT_EQ(listen_requests(), 1u);
}

TEST_F(CloudSessionTest, AHungRequestIsAbandonedAfterItsLimit) {
  fake.fail_session_request("sessions", Fault::kHang);
  json::Value body{{"id", kListenId.to_string()}};
  auto handle = async::spawn_joinable(runtime, request(context(), "sessions", body, owner));
  // The request must be under way before time moves. Advancing too early could pass the limit
  // before its timer is set, and the join would then wait on a clock nobody moves.
  ASSERT_TRUE(eventually([&] { return listen_requests() == 1; }));
  timers->advance(kRequestLimit);
  auto hung = joined(handle);
  EXPECT_EQ(hung.error(), platform::kNetworkUnavailable);
}

TEST_F(CloudSessionTest, TheFenceKeepsRequestsOutOfAnAccountChangeUnlessSkipped) {
  // Held until the end of the test, so the account change stays in progress during both requests.
  auto change = store->gate().try_change();
  ASSERT_TRUE(change.has_value());
  json::Value body{{"id", kListenId.to_string()}};
  // With the last argument true the request does not wait for the change to finish. It is the
  // single request counted at the end.
  auto skipped = run(request_fenced(context(), "sessions", body, owner, true));
  EXPECT_TRUE(skipped.ok()) << skipped.error();
  auto handle = async::spawn_joinable(runtime, request(context(), "sessions", body, owner));
  // A request held at the fence never reaches the fake, so a pending timer is the only sign that
  // it has started waiting. Once the limit passes it fails with the same code as an unreachable
  // network.
  ASSERT_TRUE(eventually([&] { return timers->pending() >= 1; }));
  timers->advance(kRequestLimit);
  auto fenced = joined(handle);
  EXPECT_EQ(fenced.error(), platform::kNetworkUnavailable);
  EXPECT_EQ(listen_requests(), 1u);
}

TEST_F(CloudSessionTest, AConfirmedHeartbeatRenewsTheLeaseWindowAndGeneration) {
  auto session = open(kListenId);
  // Set beforehand so that the check after the heartbeat shows the confirmed reply clearing it.
  session->set_reconnecting(true);
  const std::uint64_t now = static_cast<std::uint64_t>(clock.host().count());
  // The status of this session receives the renewed credit budget.
  CloudContext with_status = context();
  with_status.voice.store = voice;
  // Makes this session the one the status describes; without a matching id there would be no
  // status for the renewed budget to go to.
  on_store(*voice, [](VoiceRuntime& runtime_state) { runtime_state.status.session_id = kListenId.to_string(); });
  std::vector<json::Value> emitted;
  // Captures `emitted` by reference, which works because `run()` returns only once the heartbeat
  // has finished.
  with_status.voice.emit = [&emitted](std::string_view, const json::Value& payload) {
    emitted.push_back(payload);
    return Status{};
  };
  Status beat = run(session->control(with_status, "heartbeat"));
  ASSERT_TRUE(beat.ok()) << beat.error();
  EXPECT_EQ(bodies("sessions/0f8fad5b-d9cb-469f-a165-70867728950e/heartbeat"),
            (std::vector<std::string>{R"({"seq":1})"}));
  EXPECT_EQ(session->generation_value(), 1u);
  EXPECT_FALSE(session->reconnecting_value());
  // The window had lapsed: a new stretch begins now and runs for the 60 s lease.
  EXPECT_EQ(window->since_ns.load(), now);
  // The window holds host clock nanoseconds, so 60 s is added as 60,000,000,000 to the value read
  // before the heartbeat. The clock did not move in between, which is why the comparison can be
  // exact.
  EXPECT_EQ(window->until_ns.load(), now + 60'000'000'000ull);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0]["creditBudget"].dump(),
            R"({"owner":")" + user.id + R"(","remainingCredits":110.0,"minutesRemaining":60.0})");
  // The return value tells whether the flag changed. The heartbeat left it false, so setting false
  // returns false, setting true returns true, and setting true again returns false.
  EXPECT_FALSE(session->set_reconnecting(false));
  EXPECT_TRUE(session->set_reconnecting(true));
  EXPECT_FALSE(session->set_reconnecting(true));
}

TEST_F(CloudSessionTest, ANumberThePlatformRefusesIsReturnedAndSentAgainNextTime) {
  // Opened before the fake's state is replaced, so the client still counts from its own lease and
  // sends 1 while the platform already stands at 3.
  auto session = open(kListenId);
  // The platform has taken controls this client never heard of.
  fake.set_listen_session(kListenId.to_string(), {user.id, std::nullopt, "listening", 3, 0, "heartbeat"});
  Status refused = run(session->control(context(), "pause"));
  EXPECT_EQ(refused.error(), kInvalidSequence);
  Status again = run(session->control(context(), "pause"));
  EXPECT_EQ(again.error(), kInvalidSequence);
  // A refusal does not use up the number: the second pause carries 1 again, not 2, and neither
  // call retries by itself.
  EXPECT_EQ(bodies("sessions/0f8fad5b-d9cb-469f-a165-70867728950e/pause"),
            (std::vector<std::string>{R"({"seq":1})", R"({"seq":1})"}));
}

TEST_F(CloudSessionTest, AnEndThatCannotWaitForTheServerExpiryGivesUpAtOnce) {
  // 150 s of lease left: the pause before another attempt would pass the 120 s deadline.
  fake.set_lease_seconds(150);
  // The lease length is read when the session opens, so it has to be set on the fake before this
  // line.
  auto session = open(kListenId);
  ASSERT_TRUE(session_recovery::save(marker, PendingSession{kListenId, std::nullopt}).ok());
  const std::string end = "sessions/0f8fad5b-d9cb-469f-a165-70867728950e/end";
  fake.fail_next("POST", api(end),
                 test_support::Reply::json(503, R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"x"}})"));
  // Can run without advancing any timer only because the end gives up instead of pausing. The
  // caller gets the platform's own code, and the marker stays so that a later recovery can still
  // end the session.
  Status ended = run(session->end(context(), false));
  EXPECT_EQ(ended.error(), kServiceUnavailable);
  EXPECT_EQ(bodies(end).size(), 1u);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(CloudSessionTest, AStopAfterALostHeartbeatReplyStillEndsTheSession) {
  auto session = open(kListenId);
  ASSERT_TRUE(session_recovery::save(marker, PendingSession{kListenId, std::nullopt}).ok());
  const std::string beat = "sessions/0f8fad5b-d9cb-469f-a165-70867728950e/heartbeat";
  fake.fail_session_request(beat, Fault::kLoseReply);
  // Spawned rather than run, because the retry waits on a timer that this test never advances; the
  // stop is what releases it.
  auto beating = async::spawn_joinable(runtime, session->control(context(), "heartbeat"));
  // The platform took heartbeat 1, its reply was lost; the client waits to try again.
  ASSERT_TRUE(eventually([&] { return session->reconnecting_value(); }));
  // `finish` is raised before `stop`, so a task woken by the stop already finds both flags set.
  finish.first.send_replace(true);
  stop.first.send_replace(true);
  EXPECT_EQ(joined(beating).error(), kActionCancelled);

  Status ended = run(session->end(context(), false));
  ASSERT_TRUE(ended.ok()) << ended.error();
  // The unanswered heartbeat is repeated under its own number, since the client cannot know
  // whether the platform took it. The end then carries the next number, 2, which the platform
  // accepts after 1.
  EXPECT_EQ(bodies(beat), (std::vector<std::string>{R"({"seq":1})", R"({"seq":1})"}));
  EXPECT_EQ(bodies("sessions/0f8fad5b-d9cb-469f-a165-70867728950e/end"), (std::vector<std::string>{R"({"seq":2})"}));
  auto remote = fake.listen_session(kListenId.to_string());
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->status, "ended");
  EXPECT_FALSE(fs::exists(marker));

  // Ending it again sends nothing.
  const std::size_t before = listen_requests();
  // The first end was confirmed, so the session remembers it and answers with success from its own
  // state.
  EXPECT_TRUE(run(session->end(context(), false)).ok());
  EXPECT_EQ(listen_requests(), before);
}

TEST_F(CloudSessionTest, CurrentCloudOnlyForTheInstalledSession) {
  auto session = open(kListenId);
  // `current_cloud` looks at the session held in the store's state, so the id and the cloud
  // session are installed there together.
  on_store(*voice, [&](VoiceRuntime& runtime_state) {
    runtime_state.session.emplace();
    runtime_state.session->id = kListenId.to_string();
    runtime_state.session->cloud = session;
  });
  EXPECT_EQ(*run(current_cloud(voice, kListenId.to_string())), session);
  // An id that is not installed gives a successful result holding a null pointer, not an error, so
  // callers must check the pointer as well.
  EXPECT_EQ(*run(current_cloud(voice, "6fa459ea-ee8a-4ca4-894e-db77e160355e")), nullptr);
}

TEST_F(CloudSessionTest, TheMarkerFile) {
  EXPECT_EQ(marker, data.path() / "cloud-actions" / user.id / "listen-session.json");
  // A missing file is a successful read holding an empty optional. That is why the later read is
  // dereferenced twice, once for the result and once for the optional.
  EXPECT_FALSE(session_recovery::read(marker)->has_value());
  ASSERT_TRUE(session_recovery::save(marker, PendingSession{kListenId, std::nullopt}).ok());
  // Pins the exact format on disk: two-space indentation, and a missing scenario written as null
  // rather than left out.
  EXPECT_EQ(test_support::read_text(marker),
            "{\n  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n  \"demo_scenario_id\": null\n}");
  EXPECT_EQ(**session_recovery::read(marker), (PendingSession{kListenId, std::nullopt}));
  // Only the named session's end removes it.
  const auto other = codec::Uuid::parse("6fa459ea-ee8a-4ca4-894e-db77e160355e").value();
  // Clearing with another id succeeds and changes nothing, so a late end of an old session cannot
  // remove the marker of a newer one. Clearing a file that is already gone succeeds too.
  EXPECT_TRUE(session_recovery::clear(marker, other).ok());
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(session_recovery::clear(marker, kListenId).ok());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(session_recovery::clear(marker, kListenId).ok());
  // A file that does not read is an error for the file functions, and stays.
  test_support::write_text(marker, "{\"id\": \"0f8f");
  // `read` and `clear` only report the torn file. Moving it aside is left to
  // `recover_pending_session`, as the next test shows.
  EXPECT_EQ(session_recovery::read(marker).error(), kListenRecoveryStorageError);
  EXPECT_EQ(session_recovery::clear(marker, kListenId).error(), kListenRecoveryStorageError);
  EXPECT_TRUE(fs::exists(marker));
}

// Recovery opens the marker's session again to learn its state, then ends it if it is still
// listening. The marker goes once the session is known to be over and stays when that is
// uncertain, so the next recovery can try again.
TEST_F(CloudSessionTest, RecoveryOfASessionLeftOpen) {
  const std::string id = kListenId.to_string();
  const std::string end_route = "sessions/" + id + "/end";
  // A complete lease that differs from the expected one in its id, so the refusal comes from
  // comparing ids and not from a missing field. Ending on the strength of it would touch a session
  // the marker does not name.
  const std::string other_lease =
      R"({"session_id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","status":"listening","control_seq":1,"event_seq":0,)"
      R"("server_time":"2026-01-01T00:00:00Z","lease_until":"2026-01-01T00:01:00Z","classification_limit":4,)"
      R"("auto_answer_limit":2,"classification_ages_ms":[],"auto_answer_ages_ms":[]})";
  const std::string listening_marker = R"({"id":")" + id + R"(","extra":1})";
  // `file` without a value means no marker at all, while an empty string means an empty file.
  // `routes` lists, without the common prefix, the requests expected in order.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::function<void()> arrange;
    std::string result;  // "" for success
    bool marker_stays;
    std::vector<std::string> routes;
  };
  // The rows share one fake and run in order, so session state set by one row is still there for
  // the next. A row that depends on a state has to arrange it itself.
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, [] {}, "", false, {}},
      {"listening, seq 7; an unknown key is ignored",
       listening_marker,
       [&] { fake.set_listen_session(id, {user.id, std::nullopt, "listening", 7, 0, "heartbeat"}); },
       "",
       false,
       {"sessions", end_route}},
      {"already ended",
       listening_marker,
       [&] { fake.set_listen_session(id, {user.id, std::nullopt, "ended", 3, 0, "end"}); },
       "",
       false,
       {"sessions"}},
      {"no longer held open",
       listening_marker,
       [&] {
         // This code means the platform no longer holds the session open, so there is nothing left
         // to end and recovery counts it as success.
         fake.fail_next("POST", api("sessions"),
                        test_support::Reply::json(402, R"({"error":{"code":"CREDITS_EXHAUSTED","message":"x"}})"));
       },
       "",
       false,
       {"sessions"}},
      {"another code",
       listening_marker,
       [&] {
         fake.fail_next("POST", api("sessions"),
                        test_support::Reply::json(503, R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"x"}})"));
       },
       "SERVICE_UNAVAILABLE",
       true,
       {"sessions"}},
      {"a lease of another session",
       listening_marker,
       [&] { fake.fail_next("POST", api("sessions"), test_support::Reply::json(200, other_lease)); },
       "INVALID_LEASE",
       true,
       {"sessions"}},
      {"the end's reply lost",
       listening_marker,
       [&] {
         // The open succeeds and only the end is cut off. The end appears once in the routes, so
         // recovery does not retry it, and the marker stays because the outcome is unknown.
         fake.set_listen_session(id, {user.id, std::nullopt, "listening", 2, 0, "heartbeat"});
         fake.fail_session_request(end_route, Fault::kReset);
       },
       "NETWORK_UNAVAILABLE",
       true,
       {"sessions", end_route}},
      {"a demo session",
       R"({"id":")" + id + R"(","demo_scenario_id":"interview-1"})",
       [] {},
       "",
       false,
       {"listen-demo/sessions", end_route}},
      // A torn marker names nothing to end: it is set aside and Listen goes on.
      {"empty", std::string(), [] {}, "", false, {}},
      {"truncated", std::string(R"({"id":"0f8fad5b-d9)"), [] {}, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's marker and whatever was set aside next to it, so each row starts
    // without either.
    fs::remove_all(data.path() / "cloud-actions");
    if (c.file) {
      fs::create_directories(marker.parent_path());
      test_support::write_text(marker, *c.file);
    }
    c.arrange();
    // The fake keeps every request of the test, so only those after this index belong to the row.
    const auto before = fake.requests().size();
    Status result = run(recover_pending_session(context(), marker, owner));
    if (c.result.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      EXPECT_FALSE(result.ok());
      // The failed expectation above does not end the test, so this guard keeps `error()` from
      // being read on a success and lets the remaining rows run.
      if (!result.ok()) {
        EXPECT_EQ(result.error(), c.result);
      }
    }
    EXPECT_EQ(fs::exists(marker), c.marker_stays);
    std::vector<std::string> routes;
    const auto requests = fake.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path.starts_with(kApi)) routes.push_back(requests[i].path.substr(kApi.size()));
    }
    EXPECT_EQ(routes, c.routes);
  }
  // The first end sent is that of the row with control number 7, so it carries 7 + 1 = 8.
  EXPECT_EQ(bodies("sessions/" + id + "/end").front(), R"({"seq":8})");
  EXPECT_EQ(bodies("listen-demo/sessions").front(), R"({"id":")" + id + R"(","scenario_id":"interview-1"})");
  std::size_t set_aside = 0;
  for (const auto& entry : fs::directory_iterator(marker.parent_path())) {
    set_aside += entry.path().filename().string().starts_with("listen-session.json.corrupt-");
  }
  EXPECT_EQ(set_aside, 1u);  // the truncated one; the empty one was removed with its folder
  std::size_t reported = 0;
  for (const auto& event : reports->events_for("voice")) {
    // Reports are not cleared between rows, unlike the folder. So both torn markers, the empty and
    // the truncated one, are counted here although only one file remains.
    reported += event.message == std::string(kRecoveryMarkerSetAside) + std::string(kMarkerNotRecord);
  }
  EXPECT_EQ(reported, 2u);
}

// Whatever another process of the user leaves at the marker path that is not the record is renamed
// aside as it is, never followed, and named in the report; recovery succeeds without a request.
TEST_F(CloudSessionTest, WhatIsNotAMarkerFileIsSetAsideAndNamed) {
  const std::string id = kListenId.to_string();
  // A marker of a session that is still open, somewhere else: a link to it must not end it.
  const fs::path elsewhere = data.path() / "elsewhere.json";
  // Lies outside the marker's folder, which is wiped for each case. With the session open on the
  // fake, following the link would send requests, and the unchanged request count rules that out.
  test_support::write_text(elsewhere, R"({"id":")" + id + R"(","demo_scenario_id":null})");
  fake.set_listen_session(id, {user.id, std::nullopt, "listening", 7, 0, "heartbeat"});
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string_view problem;
    fs::file_type set_aside_as;
  };
  // Each case leaves something different at the marker path. The oversized file is a readable
  // record followed by 65,536 spaces, so its size alone rules it out.
  const std::vector<Case> cases = {
      {"a link to a marker", [&] { fs::create_symlink(elsewhere, marker); }, kMarkerIsLink, fs::file_type::symlink},
      {"a dangling link", [&] { fs::create_symlink(data.path() / "nowhere", marker); }, kMarkerIsLink,
       fs::file_type::symlink},
      {"a folder",
       [&] {
         // Creates a folder at the marker path itself and puts a file in it, so setting it aside
         // has to work for a folder that is not empty.
         fs::create_directories(marker);
         test_support::write_text(marker / "inside", "x");
       },
       kMarkerIsFolder, fs::file_type::directory},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, kMarkerNotRegular, fs::file_type::fifo},
      {"a socket (opening it fails with a system error)",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // `sun_path` is a small fixed array. The strict comparison leaves at least one byte of
         // the zeroed address to end the path.
         ASSERT_LT(marker.native().size(), sizeof address.sun_path);
         marker.native().copy(address.sun_path, marker.native().size());
         const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(socket, 0);
         // Binding creates the socket file, and closing the descriptor does not remove it, so it
         // is still there when recovery looks.
         EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(socket);
       },
       kMarkerNotRegular, fs::file_type::socket},
      {"a file over 64 KiB",
       [&] { test_support::write_text(marker, R"({"id":")" + id + R"("})" + std::string(64 * 1024, ' ')); },
       kMarkerTooLarge, fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a symbolic link does not touch its target, so `elsewhere` survives the cleanup
    // after the link cases.
    fs::remove_all(marker.parent_path());
    fs::create_directories(marker.parent_path());
    c.place();
    const std::size_t before = fake.requests().size();
    const std::size_t reported = reports->events_for("voice").size();

    Status result = run(recover_pending_session(context(), marker, owner));
    ASSERT_TRUE(result.ok()) << result.error();

    // Looks at the path itself without following it. Plain `fs::exists(marker)` would also be
    // false for a dangling link left in place, and the case would pass wrongly.
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(marker.parent_path())) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("listen-session.json.corrupt-")) << aside[0];
    // The type is read without following links, so a link must still be a link: the entry was
    // renamed, not replaced by a copy of its contents.
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.set_aside_as);
    EXPECT_EQ(fake.requests().size(), before);
    const auto events = reports->events_for("voice");
    // Exactly one new report per case, measured against the count taken before because reports add
    // up over the loop.
    ASSERT_EQ(events.size(), reported + 1);
    EXPECT_EQ(events.back().message, std::string(kRecoveryMarkerSetAside) + std::string(c.problem));
  }
  // What the link pointed to is as it was.
  EXPECT_EQ(test_support::read_text(elsewhere), R"({"id":")" + id + R"(","demo_scenario_id":null})");
}

}  // namespace
}  // namespace kestro::voice
