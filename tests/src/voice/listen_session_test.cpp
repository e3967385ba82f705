// A listen session against the fake platform on a runtime whose timers move only by hand:
// admission (marker, lease checks, marker actions), the heartbeat and the listen limit, the
// reconnect warning, and every ending (stop, error, finish, sign-out, exit).
#include "src/voice/session/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "src/account/platform_store.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/audio/audio_stream.h"
#include "src/voice/session/exit.h"
#include "src/voice/session/heartbeat.h"
#include "src/voice/cloud/session_recovery.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/session/stop.h"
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

// Takes one listen session from its local install through admission to its different endings, and
// judges it from outside: by recorded requests, emitted statuses, the marker file and the capture
// window. The fixture installs the local session, admission adds its cloud part, and the endings
// work through a context that shares the same store, scope, clock and signals. Background work
// runs on two runtime threads while time stands still, so tests wait for a parked timer or a
// visible effect before they move the clock or count requests. The last test checks the order and
// time limits of the exit steps with a recorder instead of a platform.
constexpr std::string_view kApiPrefix = "/functions/v1/platform/v1/";
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string api_path(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }
// Gives the short route, such as "sessions/<id>/end". The fake's fail_session_request takes it in
// this form, while fail_next and the recorded paths need api_path around it.
std::string control(std::string_view id, std::string_view kind) {
  return "sessions/" + std::string(id) + "/" + std::string(kind);
}
// The code also serves as the message. Tests expect the code itself to come back as the error of
// the failed call.
test_support::Reply platform_error(int status, std::string_view code) {
  json::Value body{{"error", {{"code", code}, {"message", code}}}};
  return test_support::Reply::json(status, json::write_compact(body));
}

// A granted lease as the platform writes it, for the session `id`.
std::string lease_for(std::string_view id) {
  // The times fit together: the server time is 00:00:00, the lease runs to 00:01:00, which is 60
  // s, and listening expires at 01:00:00, which is the 60 minutes of the limit. Only the session
  // id varies.
  return R"({"demo_scenario_id":null,"listen_limit_reached":false,"listen_limit_minutes":60,)"
         R"("listen_expires_at":"2026-01-01T01:00:00Z","session_id":")" + std::string(id) +
         R"(","status":"listening","control_seq":0,"event_seq":0,"server_time":"2026-01-01T00:00:00Z",)"
         R"("lease_until":"2026-01-01T00:01:00Z","classification_limit":4,"auto_answer_limit":2,)"
         R"("classification_ages_ms":[],"auto_answer_ages_ms":[],"is_unlimited":false,"remaining":100,)"
         R"("reserved":10,"credits_per_minute":1})";
}

class ListenSessionTest : public ::testing::Test {
 protected:
  // The marker path depends on the owner, which is known once the user id is parsed, so it is
  // worked out last.
  ListenSessionTest() {
    store = platform::testing::fake_platform_store(fake, faults, clock, runtime);
    platform::testing::write_sign_in(store->load_config()->credentials(faults), fake, user);
    owner = codec::Uuid::parse(user.id).value();
    marker = session_recovery::path(data.path(), owner);
  }
  // Tasks of the scope still use the store and this fixture's event lists, so the scope has to
  // close before the store stops and before the members go.
  ~ListenSessionTest() override {
    EXPECT_TRUE(tasks->close(10s));
    EXPECT_TRUE(store->stop(std::chrono::seconds(120)));
  }

  // Shares the fixture's store, clock, scope and speech workers, so work started through one
  // context is visible through the next. Events and printed lines are recorded under the mutex
  // because they can come from runtime threads while the test thread reads. The callbacks capture
  // the fixture itself and must not outlive it.
  ListenContext context() {
    CloudContext cloud;
    cloud.voice.store = voice;
    cloud.voice.clock = &clock;
    cloud.voice.platform_configured = [] { return true; };
    cloud.voice.emit = [this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
      return Status{};
    };
    cloud.platform = [store = store] { return store; };
    ListenContext context(std::move(cloud), [path = data.path()] { return Result<fs::path>(path); }, tasks);
    context.print_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    context.speech_workers = workers;
    return context;
  }

  // The session as the listen start leaves it: installed, connecting, its capture running.
  void install(std::string id, std::optional<std::string> demo = std::nullopt) {
    // The id goes into both the session and the status. There is no cloud part yet: a stop at this
    // point has nothing to end on the platform.
    VoiceSession session;
    session.id = id;
    session.demo_scenario_id = demo;
    session.stop = stop.first;
    session.finish = finish.first;
    session.audio = std::make_shared<SystemAudioStream>(SystemAudioStream::demo());
    // Kept in the fixture because the session is about to be moved into the store. Tests can still
    // read the window's bounds after an ending has removed the session.
    window = session.audio->window;
    on_store(*voice, [&](VoiceRuntime& runtime_state) {
      runtime_state.session = std::move(session);
      runtime_state.status.session_id = id;
      runtime_state.status.phase = kPhaseConnecting;
      runtime_state.status.active = true;
      // A transcript that is not empty lets the error test show that an ending with an error keeps
      // the text.
      runtime_state.status.transcript = "so where were we";
      runtime_state.status.demo_scenario_id = demo;
    });
  }
  Status admit(std::string id) {
    // Blocks until admission is decided. A test that has to act while admission is waiting spawns
    // admit_listening itself instead.
    return async::block_on(runtime, admit_listening(context(), std::move(id), owner, stop.second, finish.first, turn),
                           std::chrono::seconds(60));
  }
  std::shared_ptr<CloudSession> cloud() {
    // Needs an installed session, since it reads through it. The result is null before admission
    // and after a refused lease.
    return on_store(*voice, [](VoiceRuntime& runtime_state) { return runtime_state.session->cloud; });
  }
  VoiceStatus status() { return stored_status(*voice); }

  template <class T>
  auto run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work), std::chrono::seconds(60));
  }
  // Moves the host clock by whole seconds, once `timers` sleepers are parked each time.
  void step(int seconds, std::size_t sleepers) {
    // Moves one second at a time, so that a woken task can park again before the next second. The
    // count covers all parked timers: after admission it is 2, the heartbeat and the listen limit.
    // A failed assertion leaves this helper but not the calling test.
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(timers->wait_for_pending(sleepers));
      timers->advance(1s);
    }
  }
  std::vector<std::string> bodies(const std::string& route) const {
    std::vector<std::string> out;
    for (const auto& request : fake.requests_to(api_path(route))) out.push_back(request.body);
    return out;
  }
  std::vector<json::Value> emitted(std::string_view event) {
    // Returns copies in the order of emission, so the caller can inspect them while background
    // tasks go on adding events.
    std::lock_guard lock(mutex);
    std::vector<json::Value> out;
    for (const auto& [name, payload] : events) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  void forget_events() {
    // Admission itself publishes two statuses. Clearing them lets a test count from zero what the
    // ending emits.
    std::lock_guard lock(mutex);
    events.clear();
  }

  // Members are built in this order and destroyed in reverse. The timers need the clock, the
  // runtime needs the timers, and the scope comes last so that it goes before the lists its tasks
  // write to.
  test_support::FakeAccountPlatform fake;
  test_support::FakeAccountPlatform::User user = fake.add_user("ada@example.com");
  test_support::TempFolder data;
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<platform::testing::MemorySecrets> memory = std::make_shared<platform::testing::MemorySecrets>();
  std::shared_ptr<platform::testing::FaultySecrets> faults = std::make_shared<platform::testing::FaultySecrets>(memory);
  std::shared_ptr<platform::PlatformStore> store;
  std::shared_ptr<VoiceStore> voice = std::make_shared<VoiceStore>(runtime);
  codec::Uuid owner;
  fs::path marker;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> finish = async::watch(false);
  std::shared_ptr<async::Notify> turn = std::make_shared<async::Notify>();
  // Null until install sets it, and replaced by each further install.
  std::shared_ptr<CaptureWindow> window;
  std::shared_ptr<SpeechWorkers> workers = std::make_shared<SpeechWorkers>();
  std::mutex mutex;  // guards events and lines
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::string> lines;
  std::shared_ptr<async::TaskScope> tasks = std::make_shared<async::TaskScope>(runtime, "listen");
};

using ListenContextDeathTest = ListenSessionTest;

// Starts from a complete context and takes away one part at a time: the store, the clock, the data
// folder function and the task scope. All four must end the process with the same message.
TEST_F(ListenContextDeathTest, AContextMissingWhatASessionCannotWorkWithoutEndsTheProcess) {
  // The fixture already has threads running. The threadsafe style starts the test program again
  // for the child process instead of continuing from a bare fork, which could inherit locks held
  // by threads that no longer exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ListenContext whole = context();
  CloudContext without_store = whole.cloud;
  without_store.voice.store = nullptr;
  CloudContext without_clock = whole.cloud;
  without_clock.voice.clock = nullptr;
  const char* broken = "a Listen context needs the store, the clock, the data folder and the task scope";
  EXPECT_DEATH(ListenContext(without_store, whole.data_directory, whole.tasks), broken);
  EXPECT_DEATH(ListenContext(without_clock, whole.data_directory, whole.tasks), broken);
  EXPECT_DEATH(ListenContext(whole.cloud, nullptr, whole.tasks), broken);
  EXPECT_DEATH(ListenContext(whole.cloud, whole.data_directory, nullptr), broken);
}

// The order matters for recovery: a marker written before the open request still names the session
// if the reply is lost or the process ends.
TEST_F(ListenSessionTest, AdmissionWritesTheMarkerFirstAndHeartbeatsHalfWayThroughTheLease) {
  install(std::string(kId));
  // Shared with the hook, which runs on the fake's threads until the fixture has gone.
  auto marker_at_open = std::make_shared<std::atomic<int>>(-1);
  // Records whether the marker exists when the open request arrives: -1 means no such request was
  // seen, 0 that the marker was missing, 1 that it was there.
  fake.set_request_hook([marker_at_open, marker = marker](const test_support::RecordedRequest& request) {
    if (request.path == api_path("sessions")) *marker_at_open = fs::exists(marker) ? 1 : 0;
  });
  // Read before admission. The clock stands still during it, so the window must start at exactly
  // this value and end 60 s later, which is 60,000,000,000 ns.
  const auto t0 = static_cast<std::uint64_t>(clock.host().count());
  Status admitted = admit(std::string(kId));
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  EXPECT_EQ(marker_at_open->load(), 1);
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_NE(cloud(), nullptr);
  EXPECT_EQ(window->since_ns.load(), t0);
  EXPECT_EQ(window->until_ns.load(), t0 + 60'000'000'000ull);
  // The credit budget, then the listen limit; the phase is left alone.
  auto published = emitted(kVoiceStatusChanged);
  // The two publications come in a fixed order: the first has the budget and a null limit, the
  // second has the limit of 60 minutes.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_FALSE(published[0]["creditBudget"].is_null());
  EXPECT_TRUE(published[0]["listenLimit"].is_null());
  EXPECT_EQ(published[1]["listenLimit"]["minutes"], 60);
  EXPECT_EQ(published[1]["phase"], "connecting");

  // The heartbeat and the listen-limit timer sleep side by side; the first heartbeat is due at 30 s.
  step(29, 2);
  // Half of the 60 s lease is 30 s. After 29 steps nothing may have been sent; the next second
  // brings the first heartbeat, with sequence number 1.
  EXPECT_TRUE(bodies(control(kId, "heartbeat")).empty());
  step(1, 2);
  ASSERT_TRUE(eventually([&] { return bodies(control(kId, "heartbeat")).size() == 1; }));
  EXPECT_EQ(bodies(control(kId, "heartbeat"))[0], R"({"seq":1})");
}

// Both triggers cut the wait of the heartbeat loop short, without any movement of the clock.
TEST_F(ListenSessionTest, AProbeOrReconnectingSendsTheHeartbeatAtOnce) {
  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  auto session = cloud();
  ASSERT_TRUE(timers->wait_for_pending(2));
  session->probe().notify_one();
  ASSERT_TRUE(eventually([&] { return bodies(control(kId, "heartbeat")).size() == 1; }));
  // The generation rises when a heartbeat's reply has been taken in, which is later than the
  // request's arrival. Without this wait the next trigger could fall into the heartbeat still
  // under way.
  ASSERT_TRUE(eventually([&] { return session->generation_value() == 1; }));
  ASSERT_TRUE(timers->wait_for_pending(2));
  session->set_reconnecting(true);
  ASSERT_TRUE(eventually([&] { return bodies(control(kId, "heartbeat")).size() == 2; }));
  // The renewed lease turns reconnecting off again: that change does not shorten the wait.
  ASSERT_TRUE(eventually([&] { return session->generation_value() == 2 && !session->reconnecting_value(); }));
  // Five seconds is well short of the 30 s half lease, so a third heartbeat here could only come
  // from the change back to false.
  step(5, 2);
  EXPECT_EQ(bodies(control(kId, "heartbeat")).size(), 2u);
}

TEST_F(ListenSessionTest, ASpentLeaseIsRenewedBeforeAdmissionWithAPauseBetweenHeartbeats) {
  install(std::string(kId));
  // A disconnected session's lease leaves no time.
  fake.set_listen_session(std::string(kId), {user.id, std::nullopt, "disconnected", 0, 0, ""});
  // Spawned rather than awaited, because admission now has to wait until the test repairs the
  // platform's session and moves the clock.
  auto handle = async::spawn_joinable(
      runtime, admit_listening(context(), std::string(kId), owner, stop.second, finish.first, turn));
  // The first heartbeat goes at once; its confirmation publishes the credit budget. The next one
  // waits for the backoff.
  ASSERT_TRUE(eventually([&] { return emitted(kVoiceStatusChanged).size() == 1; }));
  // The one parked timer is the backoff. The listen limit and the regular heartbeat do not run
  // yet, since admission is not finished.
  ASSERT_TRUE(timers->wait_for_pending(1));
  EXPECT_EQ(bodies(control(kId, "heartbeat")).size(), 1u);
  // The platform's session listens again and has 1 as its last number, which matches the heartbeat
  // already sent. The next heartbeat therefore carries 2 and brings a lease with time left.
  fake.set_listen_session(std::string(kId), {user.id, std::nullopt, "listening", 1, 0, "heartbeat"});
  timers->advance(1s);
  auto admitted = async::block_on(runtime, handle.join(), 60s);
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  EXPECT_EQ(bodies(control(kId, "heartbeat")), (std::vector<std::string>{R"({"seq":1})", R"({"seq":2})"}));
  // Admission opens the window only with usable time: its end has to lie after the present host
  // time.
  EXPECT_GT(window->until_ns.load(), static_cast<std::uint64_t>(clock.host().count()));
}

TEST_F(ListenSessionTest, TheListenLimitEndsTheSessionWithItsMinutes) {
  install(std::string(kId));
  const auto now = static_cast<std::uint64_t>(clock.host().count());
  // The 60 is the limit in minutes that the error text reports; the 10 s is the time left from
  // now. Without an admission this deadline is the only parked timer.
  spawn_session_deadline(context(), std::string(kId), SessionDeadline{60, now, 10s}, stop.second);
  // After 9 of the 10 seconds the session is untouched. The tenth ends it.
  step(9, 1);
  EXPECT_EQ(status().phase, kPhaseConnecting);
  step(1, 1);
  ASSERT_TRUE(eventually([&] { return emitted(kVoiceStatusChanged).size() == 2; }));
  const VoiceStatus ended = status();
  EXPECT_EQ(ended.phase, kPhaseError);
  // The number in the error is the limit of 60 minutes, not the 10 s that were waited.
  EXPECT_EQ(ended.error, "LISTEN_SESSION_LIMIT:60");
  // The ending also raises the stop signal, so work that watches it ends too.
  EXPECT_TRUE(*stop.second.borrow());
}

TEST_F(ListenSessionTest, FinishWithErrorActsOnlyOnItsSessionAndEmitsTheErrorStatusTwice) {
  install(std::string(kId), "interview-1");
  // The id belongs to no installed session, so the call succeeds without emitting anything or
  // changing the phase. This keeps a late failure of an old session from ending a newer one.
  ASSERT_TRUE(run(finish_with_error(context(), "6fa459ea-ee8a-4ca4-894e-db77e160355e", "INVALID_SEQUENCE")).ok());
  EXPECT_TRUE(emitted(kVoiceStatusChanged).empty());
  EXPECT_EQ(status().phase, kPhaseConnecting);

  ASSERT_TRUE(admit(std::string(kId)).ok());
  forget_events();
  ASSERT_TRUE(run(finish_with_error(context(), std::string(kId), "INVALID_SEQUENCE")).ok());
  auto published = emitted(kVoiceStatusChanged);
  ASSERT_EQ(published.size(), 2u);
  // Both publications are the same status: one goes out before the platform end, one after it.
  EXPECT_EQ(published[0], published[1]);
  // Compares the whole text, including the order of the keys, so a new or moved status field shows
  // up here. Admission had filled the budget and the limit; the ending sets them back to null but
  // keeps the transcript and the demo scenario.
  EXPECT_EQ(json::write_compact(published[0]),
            R"({"active":false,"aiConfigured":true,"cloudConfigured":true,"error":"INVALID_SEQUENCE",)"
            R"("stopReason":null,"warning":null,"creditBudget":null,"listenLimit":null,"phase":"error",)"
            R"("sessionId":null,"transcript":"so where were we","transcriptionBackend":"cloud",)"
            R"("transcriptionConfigured":true,"demoScenarioId":"interview-1"})");
  // The end ran in between: the platform session is closed, the marker gone, billing told.
  EXPECT_EQ(bodies(control(kId, "end")), (std::vector<std::string>{R"({"seq":1})"}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(emitted(kBillingUpdated).size(), 1u);
}

// The refusals with 402 and 409 remove the marker, while the one with 403 leaves it for recovery.
// The table pins this choice for each code.
TEST_F(ListenSessionTest, TheMarkerFollowsTheOpenRequestsError) {
  struct Case {
    std::string_view id;
    int status;
    std::string_view code;
    bool marker_stays;
  };
  const Case cases[] = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", 402, "CREDITS_EXHAUSTED", false},
      {"2c5f39cb-3fb2-42e3-994f-1127e4ddb538", 409, "LISTEN_ALREADY_ACTIVE", false},
      {"3d6f4adc-4fc3-43f4-a05f-2238f5eec649", 403, "LISTEN_NOT_ALLOWED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::error_code ignored;
    // Removes what an earlier case left, so the check at the end shows what this admission did
    // with the marker.
    fs::remove(marker, ignored);
    install(std::string(c.id));
    fake.fail_next("POST", api_path("sessions"), platform_error(c.status, c.code));
    Status admitted = admit(std::string(c.id));
    EXPECT_EQ(admitted.error(), c.code);
    EXPECT_EQ(fs::exists(marker), c.marker_stays);
    // Each install brings a new stream with its own window. An end of 0 shows that the refused
    // admission did not open it for capture.
    EXPECT_EQ(window->until_ns.load(), 0u);
  }
}

// A link another process put at the marker path does not lock Listen out: it is set aside as a
// link, and the session is admitted with a marker of its own.
TEST_F(ListenSessionTest, ALinkAtTheMarkerPathIsSetAsideAndTheSessionAdmitted) {
  // The target lies outside the marker's own folder, so the folder can later be searched for the
  // link that was set aside.
  const fs::path target = data.path() / "target.json";
  test_support::write_text(target, "{}");
  fs::create_directories(marker.parent_path());
  fs::create_symlink(target, marker);
  install(std::string(kId));
  Status admitted = admit(std::string(kId));
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  // symlink_status looks at the entry itself. A plain status would follow a link and report its
  // target as a regular file, hiding a marker that is still a link.
  EXPECT_EQ(fs::symlink_status(marker).type(), fs::file_type::regular);
  EXPECT_EQ(**session_recovery::read(marker), (PendingSession{codec::Uuid::parse(kId).value(), std::nullopt}));
  // Unchanged text proves that the new marker was not written through the link into its target.
  EXPECT_EQ(test_support::read_text(target), "{}");
  std::size_t links = 0;
  // Each link adds 1, since a true value counts as 1. The sum of 1 is the old link under another
  // name: it was moved, not deleted or copied.
  for (const auto& entry : fs::directory_iterator(marker.parent_path())) links += entry.is_symlink();
  EXPECT_EQ(links, 1u);
}

TEST_F(ListenSessionTest, AStopWhileThePlatformIsUnreachableRecoversThePossiblyOpenedSession) {
  install(std::string(kId));
  // The request arrives but its reply does not, so the client cannot tell whether the platform
  // opened the session. That doubt is why the marker must stay until an end is confirmed.
  fake.fail_session_request("sessions", Fault::kLoseReply);
  auto handle = async::spawn_joinable(
      runtime, admit_listening(context(), std::string(kId), owner, stop.second, finish.first, turn));
  // The lost reply is waited out for 1 s; the stop comes first.
  ASSERT_TRUE(eventually([&] { return bodies("sessions").size() == 1; }));
  // The parked timer shows that admission has reached its retry wait. A stop sent earlier would
  // test a different path.
  ASSERT_TRUE(timers->wait_for_pending(1));
  EXPECT_TRUE(fs::exists(marker));
  stop.first.send_replace(true);
  auto admitted = async::block_on(runtime, handle.join(), 60s);
  // The caller sees a cancellation and not the network failure, although the recovery has sent
  // requests of its own by then.
  EXPECT_EQ(admitted.error(), kActionCancelled);
  // Recovery asked for the session again and ended it.
  EXPECT_EQ(bodies("sessions").size(), 2u);
  EXPECT_EQ(bodies(control(kId, "end")), (std::vector<std::string>{R"({"seq":1})"}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ListenSessionTest, AStaleLeaseIsEndedOnceWithTheNextNumberAndRefused) {
  install(std::string(kId));
  // The platform already counts 5 control requests for this id, so the lease does not describe a
  // new session. Admission refuses it and ends that session with 5 + 1 = 6.
  fake.set_listen_session(std::string(kId), {user.id, std::nullopt, "listening", 5, 0, "heartbeat"});
  Status admitted = admit(std::string(kId));
  EXPECT_EQ(admitted.error(), kInvalidLease);
  EXPECT_EQ(bodies(control(kId, "end")), (std::vector<std::string>{R"({"seq":6})"}));
  // The end was confirmed, so nothing is left to recover, and the cloud part is not installed.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(cloud(), nullptr);
}

TEST_F(ListenSessionTest, ALeaseForAnotherSessionIsRefusedWithoutAnEnd) {
  constexpr std::string_view kElsewhere = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  install(std::string(kId));
  // fail_next also serves for a reply that succeeds: status 200 with a lease that is well formed
  // but names another id.
  fake.fail_next("POST", api_path("sessions"), test_support::Reply::json(200, lease_for(kElsewhere)));
  Status admitted = admit(std::string(kId));
  EXPECT_EQ(admitted.error(), kInvalidLease);
  // Neither id gets an end. The lease speaks for a session that this client did not ask for, and
  // it says nothing certain about the one it did.
  EXPECT_TRUE(bodies(control(kId, "end")).empty());
  EXPECT_TRUE(bodies(control(kElsewhere, "end")).empty());
  // The marker stays: the next start closes the session the platform may have opened.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(cloud(), nullptr);
  // The window stays closed, although the lease in the reply would have had 60 s left.
  EXPECT_EQ(window->until_ns.load(), 0u);
}

TEST_F(ListenSessionTest, AFailedHeartbeatEndsTheSessionWithItsError) {
  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  forget_events();
  // The heartbeat is refused once with 403. Later requests are answered normally, which lets the
  // ending run to its close.
  fake.fail_next("POST", api_path(control(kId, "heartbeat")), platform_error(403, "LISTEN_FORBIDDEN"));
  ASSERT_TRUE(timers->wait_for_pending(2));
  // The probe sends the heartbeat now, so the test need not move the clock through half the lease.
  cloud()->probe().notify_one();
  // The error status is published before and after the platform end.
  ASSERT_TRUE(eventually([&] { return emitted(kVoiceStatusChanged).size() == 2; }));
  // The second status goes out after the platform end. Once it is there, the requests and the
  // marker can be checked without waiting again.
  const json::Value shown = emitted(kVoiceStatusChanged)[1];
  EXPECT_EQ(shown["phase"], "error");
  EXPECT_EQ(shown["error"], "LISTEN_FORBIDDEN");
  EXPECT_EQ(shown["active"], false);
  // The failure comes from a background task, and the stop signal is how the other parts of the
  // session learn of it.
  EXPECT_TRUE(*stop.second.borrow());
  // The refused heartbeat keeps its number: the end sends it again first, then ends with the next.
  EXPECT_EQ(bodies(control(kId, "heartbeat")), (std::vector<std::string>{R"({"seq":1})", R"({"seq":1})"}));
  EXPECT_EQ(bodies(control(kId, "end")), (std::vector<std::string>{R"({"seq":2})"}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ListenSessionTest, AHeartbeatWhileFinishingIsCancelledWithoutARequest) {
  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  finish.first.send_replace(true);
  // Calls control directly, so the cancellation is seen as a result and not just as a missing
  // request.
  Status beat = run(cloud()->control(context().cloud, std::string(kHeartbeat)));
  EXPECT_EQ(beat.error(), kActionCancelled);
  // Closing the scope first makes the empty list final: no background heartbeat can add a request
  // after the check.
  EXPECT_TRUE(tasks->close(10s));
  EXPECT_TRUE(bodies(control(kId, "heartbeat")).empty());
}

TEST_F(ListenSessionTest, TheReconnectWarningComesAndGoesWithoutTouchingAnotherError) {
  install(std::string(kId));
  on_store(*voice, [](VoiceRuntime& state) {
    // The silent-audio state is stored as the capture status and also shown as the error. The
    // capture status is what remains while the network warning covers the error.
    state.status.capture_status = std::string(kSystemAudioSilent);
    state.status.error = std::string(kSystemAudioSilent);
  });
  // A separate watch stands for the cloud session's reconnecting flag, so the warning is tested
  // without a platform session.
  auto [reconnecting, watched] = async::watch(false);
  ASSERT_TRUE(tasks->spawn(watch_reconnect(context().cloud.voice, std::string(kId), stop.second, watched, turn)));
  reconnecting.send_replace(true);
  ASSERT_TRUE(eventually([&] { return status().error == "NETWORK_UNAVAILABLE"; }));
  reconnecting.send_replace(false);
  // When the connection returns, the error goes back to the silent-audio state instead of becoming
  // empty.
  ASSERT_TRUE(eventually([&] { return status().error == kSystemAudioSilent; }));
  EXPECT_TRUE(run(turn->notified()).ok());  // woken at the clear

  reconnecting.send_replace(true);
  ASSERT_TRUE(eventually([&] { return status().error == "NETWORK_UNAVAILABLE"; }));
  // Another error replaces the warning while the connection is still down. Clearing the warning
  // must then leave this error in place. Writing to the store directly emits nothing, so the count
  // below is not affected.
  on_store(*voice, [](VoiceRuntime& state) { state.status.error = "TRANSCRIPTION_FAILED"; });
  reconnecting.send_replace(false);
  // The emission follows the status change, so wait for the fourth one before reading the status.
  ASSERT_TRUE(eventually([&] { return emitted(kVoiceStatusChanged).size() >= 4u; }));
  // Two rises and two falls of the flag give four emissions, the last one included, although it
  // leaves the visible error alone.
  EXPECT_EQ(emitted(kVoiceStatusChanged).size(), 4u);
  EXPECT_FALSE(status().connection_status.has_value());
  EXPECT_EQ(status().error, "TRANSCRIPTION_FAILED");
}

TEST_F(ListenSessionTest, VoiceStopEmitsIdleOnceAndEndsThePlatformSessionInTheBackground) {
  // No session: idle, flags refreshed, and nothing to end.
  auto idle = run(voice_stop(context()));
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_EQ(idle->phase, kPhaseIdle);
  EXPECT_TRUE(idle->cloud_configured);
  EXPECT_EQ(emitted(kVoiceStatusChanged).size(), 1u);

  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  forget_events();
  auto stopped = run(voice_stop(context()));
  ASSERT_TRUE(stopped.ok());
  // The stop signal and the removal from the store are done when voice_stop returns. The platform
  // end follows in the scope, so its effects have to be waited for.
  EXPECT_TRUE(*stop.second.borrow());
  EXPECT_FALSE(session_installed(*voice));
  ASSERT_TRUE(eventually([&] { return emitted(kBillingUpdated).size() == 1; }));
  auto published = emitted(kVoiceStatusChanged);
  // A stop publishes one idle status, where an ending with an error publishes its status twice.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["phase"], "idle");
  // The billing event carries no data; it is a sign that the end has run.
  EXPECT_TRUE(emitted(kBillingUpdated)[0].is_null());
  EXPECT_EQ(bodies(control(kId, "end")), (std::vector<std::string>{R"({"seq":1})"}));
  EXPECT_FALSE(fs::exists(marker));
  // Lines are printed for an end that was not confirmed. This one was, so there are none.
  EXPECT_TRUE(lines.empty());
}

// Without an admission there is no cloud part, so the stop stays local: no request and no billing
// event.
TEST_F(ListenSessionTest, AStopBeforeAdmissionSendsNoEndAndNoBillingUpdate) {
  install(std::string(kId));
  ASSERT_TRUE(run(voice_stop(context())).ok());
  // Background work has to be over before the request list is read, or a late end could slip in
  // after the check.
  EXPECT_TRUE(tasks->close(10s));
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(emitted(kBillingUpdated).empty());
  // A late admission of the stopped session opens nothing.
  EXPECT_EQ(admit(std::string(kId)).error(), kActionCancelled);
  // The stop signal is still raised, so the late admission is cancelled before it writes a marker
  // or sends the open request.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ListenSessionTest, AnUnconfirmedEndIsReportedAndKeepsTheMarker) {
  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  forget_events();
  // The platform refuses the end with 403, so the client cannot take the session as closed.
  fake.fail_next("POST", api_path(control(kId, "end")), platform_error(403, "LISTEN_FORBIDDEN"));
  ASSERT_TRUE(run(finish_session_with_reason(context(), std::string(kId), std::string(kStopReasonSilence))).ok());
  auto published = emitted(kVoiceStatusChanged);
  // The user sees a normal idle status with its stop reason. The failed end does not turn it into
  // an error.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["stopReason"], "silence");
  EXPECT_EQ(published[0]["phase"], "idle");
  // The failure shows up in the printed line and in the telemetry breadcrumb below, both with the
  // platform's code.
  EXPECT_EQ(lines, (std::vector<std::string>{"Listen end is not confirmed; the recovery marker closes the session "
                                             "on the next start: LISTEN_FORBIDDEN"}));
  bool breadcrumb = false;
  for (const auto& crumb : reports->breadcrumbs()) {
    if (crumb.category == kEndUnconfirmedBreadcrumb) {
      breadcrumb = true;
      EXPECT_EQ(crumb.data, (json::Value{{"sessionId", kId}, {"error", "LISTEN_FORBIDDEN"}}));
    }
  }
  EXPECT_TRUE(breadcrumb);
  // Billing is told even though the end failed, and the marker stays so that the next start can
  // close the session.
  EXPECT_EQ(emitted(kBillingUpdated).size(), 1u);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ListenSessionTest, TwoRacingEndingsRunOneEndSequence) {
  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  // Both endings go for the same installed session. Whichever takes it from the store runs the
  // end, and the other finds nothing to end. Either may win, so the results of the two joins are
  // ignored.
  auto failing = async::spawn_joinable(runtime, finish_with_error(context(), std::string(kId), "INVALID_LEASE"));
  auto stopping = async::spawn_joinable(runtime, voice_stop(context()));
  (void)async::block_on(runtime, failing.join(), 60s);
  (void)async::block_on(runtime, stopping.join(), 60s);
  // When the stop took the session, its end runs as a task of the scope; closing the scope would
  // cancel it, so the scope is left to drain first (a second end sequence would run there too).
  ASSERT_TRUE(eventually([&] { return tasks->running() == 0; }));
  EXPECT_TRUE(tasks->close(10s));
  // One end request and one billing event hold for both outcomes of the race.
  EXPECT_EQ(bodies(control(kId, "end")).size(), 1u);
  EXPECT_EQ(emitted(kBillingUpdated).size(), 1u);
}

TEST_F(ListenSessionTest, SignOutEndsWithoutTheAccountGateAndGivesUpAfterFourSeconds) {
  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  // The platform receives the end but does not answer, so the time limit alone can finish the
  // wait.
  fake.fail_session_request(control(kId, "end"), Fault::kHang);
  auto stopping = run(stop_before_sign_out(context()));
  ASSERT_TRUE(stopping.ok());
  SignOutStop stopped = std::move(stopping).value();
  ASSERT_TRUE(stopped.stopped.ok());
  // The stop hands the session back to the caller, who must end it separately with sign_out_end.
  ASSERT_TRUE(stopped.session.has_value());
  // Sign-out changes the account only after this; a fenced end would wait for the gate.
  auto change = store->gate().try_change();
  ASSERT_TRUE(change.has_value());
  auto ending = async::spawn_joinable(runtime, sign_out_end(context(), std::move(*stopped.session)));
  ASSERT_TRUE(eventually([&] { return bodies(control(kId, "end")).size() == 1; }));
  // The budget runs out on the hand-moved clock, so the test itself does not take that long.
  timers->advance(kSignOutEndBudget);
  EXPECT_TRUE(async::block_on(runtime, ending.join(), 60s).ok());
  // The end was not confirmed, so the marker stays and billing is not told, yet sign-out itself
  // succeeds.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(emitted(kBillingUpdated).empty());
}

TEST_F(ListenSessionTest, ExitLeavesTheStatusAndBoundsTheEndToTwoSeconds) {
  // No session: only the workers are waited for, up to 5 s; a worker that stays is logged.
  {
    // A decoder that lives to the end of this block keeps the workers from being released, so the
    // exit has to use up its whole limit.
    LiveDecoder staying(workers);
    // The exit blocks its caller, so it runs on another thread while the test thread moves the
    // clock.
    std::thread main_thread([&] { EXPECT_TRUE(run(stop_for_exit(context())).ok()); });
    // Waits until the nearest timer is due exactly one limit from now. Advancing before it is
    // armed would leave the exit asleep.
    ASSERT_TRUE(eventually([&] { return timers->next_due() == timers->now() + kSpeechWorkersExitBound; }));
    timers->advance(kSpeechWorkersExitBound);
    main_thread.join();
  }
  // Exit emits no status, even when workers stay.
  EXPECT_TRUE(events.empty());

  install(std::string(kId));
  ASSERT_TRUE(admit(std::string(kId)).ok());
  forget_events();
  fake.fail_session_request(control(kId, "end"), Fault::kHang);
  std::atomic<bool> returned{false};
  std::thread main_thread([&] {
    EXPECT_TRUE(run(stop_for_exit(context())).ok());
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return bodies(control(kId, "end")).size() == 1; }));
  // The request reaches the platform before the exit's 2 s bound is armed: wait for both.
  ASSERT_TRUE(eventually([&] { return timers->next_due() == timers->now() + 2s; }));
  // The exit is still waiting for the hanging end. Without this check an exit that did not wait at
  // all would pass too.
  EXPECT_FALSE(returned.load());
  timers->advance(2s);
  main_thread.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(*stop.second.borrow());
  EXPECT_TRUE(events.empty());
  // The phase is still the one from the install, since exit neither publishes nor rewrites the
  // status. The marker stays because the end was not confirmed.
  EXPECT_EQ(status().phase, kPhaseConnecting);
  EXPECT_TRUE(fs::exists(marker));
  bool logged = false;
  // The message comes from the first part of the test, where the decoder outlasted the limit.
  for (const auto& event : reports->events()) logged |= event.message == "Speech workers were still active at exit";
  EXPECT_TRUE(logged);
}

// The listen workers at exit: the order of the steps, how long each wait may take, and what is
// logged.
class RecordedExit final : public ExitWork {
 public:
  // The clock is held by reference and must be the one given to exit_in_order, because the
  // recorder uses it to show how much time a wait took.
  RecordedExit(time::ManualClock& clock, std::chrono::nanoseconds speech_takes, bool speech_released)
      : clock_(clock), speech_takes_(speech_takes), speech_released_(speech_released) {}

  void signal_stop() override { order.push_back("signal_stop"); }
  void stop_system_audio() override { order.push_back("stop_system_audio"); }
  void start_cloud_end() override { order.push_back("start_cloud_end"); }
  asio::awaitable<bool> speech_workers_ended(std::chrono::nanoseconds bound) override {
    order.push_back("wait_speech_workers");
    speech_bound = bound;
    // Moves the clock as if the wait had lasted this long, so the code under test sees less time
    // left for the cloud end.
    clock_.advance(speech_takes_);
    co_return speech_released_;
  }
  asio::awaitable<bool> cloud_end_finished(std::chrono::nanoseconds bound) override {
    order.push_back("wait_cloud_end");
    cloud_bound = bound;
    co_return true;
  }

  std::vector<std::string> order;
  std::chrono::nanoseconds speech_bound{};
  // Starts at -1 ns, so a limit of zero, which the hanging case expects, differs from a wait that
  // was not called.
  std::chrono::nanoseconds cloud_bound{-1};

 private:
  time::ManualClock& clock_;
  std::chrono::nanoseconds speech_takes_;
  bool speech_released_;
};

TEST(ListenWorkersAtExit, WaitWithinTheirBoundsAndLogWorkersThatStay) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds speech_takes;
    bool speech_released;
    std::chrono::nanoseconds cloud_budget;
    bool logged;
  };
  // The cloud end gets what is left of 2 s after the speech wait: 2 s - 0 = 2 s, and 2 s - 500 ms
  // = 1500 ms. After 5 s the difference would be negative, and the limit is 0 instead.
  const Case cases[] = {
      {"released at once", 0ms, true, 2s, false},
      {"released after 500 ms", 500ms, true, 1500ms, false},
      {"hanging workers", 5s, false, 0s, true},
  };
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  for (const Case& c : cases) {
    // A new client and clock for each case keep the logged events and the elapsed time of one case
    // out of the next.
    auto client = std::make_shared<telemetry::RecordingClient>();
    telemetry::ClientGuard installed(client);
    time::ManualClock clock;
    RecordedExit work(clock, c.speech_takes, c.speech_released);
    ASSERT_TRUE(async::block_on(runtime, exit_in_order(work, clock), 60s).ok()) << c.name;
    EXPECT_EQ(work.order, (std::vector<std::string>{"signal_stop", "stop_system_audio", "start_cloud_end",
                                                     "wait_speech_workers", "wait_cloud_end"}))
        << c.name;
    // The speech wait is offered the full 5 s in each case, however long it then takes.
    EXPECT_EQ(work.speech_bound, 5s) << c.name;
    EXPECT_EQ(work.cloud_bound, c.cloud_budget) << c.name;
    const auto logged = client->events_for("native_callback");
    // Checks the count before the first entry is read, and also shows that workers released in
    // time log nothing.
    ASSERT_EQ(logged.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      EXPECT_EQ(logged[0].message, "Speech workers were still active at exit");
    }
  }
}

}  // namespace
}  // namespace kestro::voice
