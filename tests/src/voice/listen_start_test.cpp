// The listen commands through their command list, as the router runs them, against the fake
// platform: the start's argument and account errors, a demo session from start to stop, a second
// start, a stop while the speech detector is looked for, the detector's errors, finishing the
// current answer, and the silent-tap watch on a clock moved by hand.
#include "src/voice/session/listen_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc/main_queue.h"
#include "src/account/platform_store.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/session/admission.h"
#include "src/voice/session/stop.h"
#include "src/voice/session/voice_commands.h"
#include "src/voice/session/voice_status.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/fake_platform_store.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/src/voice/voice_store_access.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace kestro::voice {
// Named: the other listen tests share this folder's unity build.
namespace listen_start_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

// Prefix of the routes as the fake platform records them; api_path joins it with a route, so
// "sessions" becomes "/functions/v1/platform/v1/sessions".
constexpr std::string_view kApiPrefix = "/functions/v1/platform/v1/";
constexpr std::string_view kProject = "project-1";
constexpr std::string_view kScenario = "scenario-1";

std::string api_path(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }

// A door the detector lookup waits at until it is opened.
struct Gate {
  // Guards both flags below. One condition variable serves both directions: the lookup sets
  // reached and notifies, the test sets open and notifies, and each side waits with a predicate,
  // so a notification sent before the wait began is not lost.
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
};

// Answers are set through plain fields before a command is called, and what the command asked for
// is counted in atomics, which the test thread may read while the runtime's threads run.
class FakeStartHost final : public ListenStartHost {
 public:
  asio::awaitable<Result<std::string>> account_user_id() override {
    std::string id = user_id;
    if (!account_error.empty()) co_return Err(account_error);
    co_return id;
  }
  // Readiness is checked before the names, so an unprepared demo reports DEMO_NOT_READY even for a
  // scenario that would also be unknown.
  Status demo_scenario(const codec::Uuid&, std::string_view project, std::string_view scenario) override {
    if (!demo_ready) return Err(std::string("DEMO_NOT_READY"));
    if (project != kProject || scenario != kScenario) return Err(std::string("DEMO_SCENARIO_UNAVAILABLE"));
    return {};
  }
  Result<std::string> stored_mode(std::string_view) override { return std::string("interview"); }
  asio::awaitable<Result<std::optional<std::string>>> recognition_language(std::string) override {
    co_return std::optional<std::string>();
  }
  Result<fs::path> resource(std::string_view relative) override {
    // Counted before the gate, so a lookup that is still waiting already shows, and a count of
    // zero proves that the detector was not asked for.
    ++lookups;
    if (gate) {
      // Blocks the calling thread rather than suspending a coroutine. A gate that is already open
      // lets the lookup straight through.
      std::unique_lock lock(gate->mutex);
      gate->reached = true;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
    }
    if (!resource_error.empty()) return Err(resource_error);
    // The path is returned whether or not a file is there. The missing-detector case depends on
    // this: resolving succeeds and the start has to find the absence itself.
    return resources / fs::path(relative);
  }
  void remember_system_audio_request() override { ++permission_records; }
  bool live_available() override { return live; }
  Result<SystemAudioStream> start_capture() override {
    ++captures;
    // A demo stream stands in for system audio, so a live start can be tested without a device or
    // a permission prompt.
    return SystemAudioStream::demo();
  }
  asio::awaitable<void> run_transcription(ListenContext, LiveRun run) override {
    // Counts the call and finishes at once, so a live session gets no transcript and no admission
    // request from here.
    ++transcriptions;
    (void)run;
    co_return;
  }

  std::string user_id;
  std::string account_error;
  bool demo_ready = true;
  bool live = true;
  fs::path resources;
  std::string resource_error;
  std::shared_ptr<Gate> gate;
  std::atomic<int> lookups{0};
  std::atomic<int> permission_records{0};
  std::atomic<int> captures{0};
  std::atomic<int> transcriptions{0};
};

class ListenStartTest : public ::testing::Test {
 protected:
  // The sign-in goes into the store's credentials before any command can run, and the host reports
  // the same user id, so by default the account check and the stored account agree.
  ListenStartTest() {
    store = platform::testing::fake_platform_store(fake, faults, clock, runtime);
    platform::testing::write_sign_in(store->load_config()->credentials(faults), fake, user);
    host->user_id = user.id;
    host->resources = data.path() / "resources";
    list = commands(context(), host);
  }
  ~ListenStartTest() override {
    // The order matters. A lookup still held at the gate is released first, since the work waiting
    // on it could not finish otherwise; then the session is stopped, the voice tasks are closed,
    // and last the store they use is stopped.
    if (host->gate) {
      std::lock_guard lock(host->gate->mutex);
      host->gate->open = true;
      host->gate->changed.notify_all();
    }
    (void)async::block_on(runtime, voice_stop(context()), std::chrono::seconds(60));
    // Closing has to succeed on a scope that is already closed too, since the app-exit test closes
    // it in its body.
    EXPECT_TRUE(tasks->close(10s));
    EXPECT_TRUE(store->stop(std::chrono::seconds(120)));
  }

  // Each call builds a new context over the same voice store, task scope and event list, so a
  // context made by a test sees the session the commands installed. The lambdas hold `this`, so
  // the tasks using them must end before the fixture does.
  ListenContext context() {
    CloudContext cloud;
    cloud.voice.store = voice;
    cloud.voice.clock = &clock;
    // Read at each call, not when the context is built: a test can clear the flag after the
    // command list exists and the commands see the change.
    cloud.voice.platform_configured = [this] { return configured.load(); };
    cloud.voice.emit = [this](std::string_view event, const json::Value& payload) -> Status {
      // The refusal and the recording share one lock. A refused event returns before emplace_back,
      // so it does not appear in events.
      std::lock_guard lock(mutex);
      if (refuse_emit) return Err(std::string("the window refused the event"));
      events.emplace_back(std::string(event), payload);
      return Status{};
    };
    cloud.platform = [store = store] { return store; };
    ListenContext context(std::move(cloud), [path = data.path()] { return Result<fs::path>(path); }, tasks);
    context.print_line = [](std::string_view) {};
    return context;
  }

  template <class T>
  auto run(asio::awaitable<T> work) {
    // Blocks the calling thread for up to 60 seconds of waiting, so it belongs on a test thread
    // and not on one of the runtime's two threads, which have to run the work.
    return async::block_on(runtime, std::move(work), std::chrono::seconds(60));
  }

  // A call of `name` as the page sends it.
  app::Outcome call(std::string_view name, const json::Value& args = json::Value::object()) {
    auto found = std::find_if(list.begin(), list.end(), [&](const app::Command& c) { return c.name == name; });
    EXPECT_NE(found, list.end()) << name;
    // The arguments are written to JSON text and parsed again, so a command receives them through
    // the framework's own request parsing and not as a ready-made value.
    framework::HttpRequest request{"POST", "ipc://localhost/" + std::string(name),
                                   {{"Content-Type", "application/json"}}, json::write_compact(args)};
    auto parsed = framework::Invocation::parse(std::move(request), "main", nullptr,
                                               framework::CallSink{queue, nullptr, nullptr});
    EXPECT_TRUE(parsed.ok());
    framework::Invocation invocation = std::move(parsed).value();
    auto outcome = run(found->run_task(invocation));
    // Two results are nested here. This one says whether the wait itself succeeded; a command that
    // fails still passes this check and carries its error in the inner Outcome, which the tests
    // read through its own ok and value.
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    return outcome.ok() ? std::move(outcome).value() : app::Outcome::failure("timed out");
  }
  static json::Value live_args() {
    // No demoScenarioId makes this a live start; demo_args adds that one key to turn it into a
    // demo.
    return json::Value{{"projectId", kProject}, {"sessionHistory", json::Value::array()}};
  }
  static json::Value demo_args() {
    json::Value args = live_args();
    args["demoScenarioId"] = kScenario;
    return args;
  }

  VoiceStatus status() { return stored_status(*voice); }
  bool installed() { return session_installed(*voice); }
  std::vector<std::string> phases() {
    // Builds the list under the lock, in the order the events were emitted, and hands back a copy
    // that later events cannot change.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      if (name == kVoiceStatusChanged) out.push_back(payload["phase"].get<std::string>());
    }
    return out;
  }
  void write_detector() {
    fs::create_directories(host->resources / "audio");
    // Any content will do, as the fake transcription does not load a model. The temporary stream
    // closes at the end of this statement, so the file is complete before a start looks for it.
    std::ofstream(host->resources / std::string(kSpeechDetectorResource)) << "model";
  }

  test_support::FakeAccountPlatform fake;
  // Members are built in declaration order, so the fake platform must stand above the user it
  // creates.
  test_support::FakeAccountPlatform::User user = fake.add_user("ada@example.com");
  test_support::TempFolder data;
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  // The manual clock comes before the timers that use it, and both before the runtime that takes
  // the timers. Destruction runs in reverse, so the voice store and the task scope go before the
  // runtime they were built on.
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<platform::testing::MemorySecrets> memory = std::make_shared<platform::testing::MemorySecrets>();
  // Wraps the in-memory secrets; the store and the sign-in both go through this wrapper, so they
  // see the same credentials.
  std::shared_ptr<platform::testing::FaultySecrets> faults = std::make_shared<platform::testing::FaultySecrets>(memory);
  std::shared_ptr<platform::PlatformStore> store;
  std::shared_ptr<VoiceStore> voice = std::make_shared<VoiceStore>(runtime);
  std::shared_ptr<FakeStartHost> host = std::make_shared<FakeStartHost>();
  std::shared_ptr<async::TaskScope> tasks = std::make_shared<async::TaskScope>(runtime, "listen");
  std::shared_ptr<framework::MainQueue> queue = framework::MainQueue::create();
  std::vector<app::Command> list;
  std::atomic<bool> configured{true};
  std::mutex mutex;  // guards events and refuse_emit
  bool refuse_emit = false;
  std::vector<std::pair<std::string, json::Value>> events;
};

TEST_F(ListenStartTest, ArgumentAndAccountErrorsInstallNothing) {
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  struct Case {
    std::string name;
    json::Value args;
    std::string account_error;
    std::string account_id;
    bool demo_ready = true;
    std::string error;  // empty: the framework's argument error (any text)
  };
  json::Value no_history{{"projectId", kProject}};
  json::Value bad_owner = live_args();
  bad_owner["owner"] = "not-a-uuid";
  json::Value other_owner = live_args();
  other_owner["owner"] = other;
  json::Value unknown_scenario = demo_args();
  unknown_scenario["demoScenarioId"] = "elsewhere";
  // Each case spoils one thing and leaves the rest valid. The other owner is a well-formed UUID,
  // so it passes parsing and fails on comparison with user.id, while "user-7" fails because the
  // account's own id cannot be parsed. The signed-out case keeps a good id, so its error can come
  // from the account lookup alone.
  const std::vector<Case> cases = {
      {"no history", no_history, "", user.id, true, ""},
      {"owner not a UUID", bad_owner, "", user.id, true, ""},
      {"signed out", live_args(), "AUTH_REQUIRED", user.id, true, "AUTH_REQUIRED"},
      {"account id not a UUID", live_args(), "", "user-7", true, "INVALID_AUTH_RESPONSE"},
      {"another owner", other_owner, "", user.id, true, "ACCOUNT_CHANGED"},
      {"demo not prepared", demo_args(), "", user.id, false, "DEMO_NOT_READY"},
      {"no such scenario", unknown_scenario, "", user.id, true, "DEMO_SCENARIO_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three answers are set on every pass, so nothing carries over from the case before.
    host->account_error = c.account_error;
    host->user_id = c.account_id;
    host->demo_ready = c.demo_ready;
    app::Outcome outcome = call("voice_start", c.args);
    ASSERT_FALSE(outcome.ok);
    ASSERT_TRUE(outcome.value.is_string());
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.value.get<std::string>(), c.error);
    }
    EXPECT_FALSE(installed());
    EXPECT_EQ(status().phase, kPhaseIdle);
  }
  // These errors come before the detector is looked up and before a connecting status is sent, so
  // the page sees no event, just the failed call.
  EXPECT_EQ(host->lookups.load(), 0);
  EXPECT_TRUE(phases().empty());
}

TEST_F(ListenStartTest, ADemoSessionConnectsListensAndStopsWithThePlatformSessionEnded) {
  json::Value args = demo_args();
  // An explicit null owner is accepted like an absent one, unlike the malformed string in the
  // argument test.
  args["owner"] = nullptr;
  args["sessionHistory"] = json::Value::array({json::Value{{"question", "Why?"}, {"answer", "Because."}}});
  app::Outcome started = call("voice_start", args);
  ASSERT_TRUE(started.ok) << json::write_compact(started.value);
  // The answer is the status at the start; admission goes on in the background, which is why
  // listening is waited for below.
  EXPECT_EQ(started.value["phase"], "connecting");
  EXPECT_EQ(started.value["active"], true);
  EXPECT_EQ(started.value["aiConfigured"], true);
  EXPECT_EQ(started.value["cloudConfigured"], true);
  EXPECT_EQ(started.value["demoScenarioId"], kScenario);
  EXPECT_EQ(started.value["transcriptionBackend"], "cloud");
  const std::string id = started.value["sessionId"].get<std::string>();
  EXPECT_TRUE(codec::Uuid::parse(id).ok());

  // Admission through the intake, then the start of listening.
  ASSERT_TRUE(eventually([&] { return status().phase == kPhaseListening; }));
  // The status is stored before its event goes out: wait for the event too.
  ASSERT_TRUE(eventually([&] { return !phases().empty() && phases().back() == "listening"; }));
  EXPECT_EQ(phases().front(), "connecting");
  // Exactly one demo session is opened on the platform. The counters that follow show that a demo
  // needs no detector, permission record, capture or transcription.
  EXPECT_EQ(fake.requests_to(api_path("listen-demo/sessions")).size(), 1u);
  EXPECT_EQ(host->lookups.load(), 0);
  EXPECT_EQ(host->permission_records.load(), 0);
  EXPECT_EQ(host->captures.load(), 0);
  EXPECT_EQ(host->transcriptions.load(), 0);

  // The configured flags of a demo session hold without a platform configuration.
  configured = false;
  app::Outcome shown = call("voice_status");
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(shown.value["phase"], "listening");
  EXPECT_EQ(shown.value["cloudConfigured"], true);

  // A second start answers with the running session.
  app::Outcome again = call("voice_start", demo_args());
  ASSERT_TRUE(again.ok);
  // The same id proves that the running session was kept and not replaced.
  EXPECT_EQ(again.value["sessionId"], id);
  EXPECT_EQ(again.value["phase"], "listening");

  app::Outcome stopped = call("voice_stop");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["phase"], "idle");
  EXPECT_EQ(stopped.value["sessionId"], nullptr);
  EXPECT_FALSE(installed());
  // Polled, because the stop's answer does not by itself show that the end request has reached the
  // platform.
  ASSERT_TRUE(eventually([&] { return !fake.requests_to(api_path("sessions/" + id + "/end")).empty(); }));
}

TEST_F(ListenStartTest, TheSpeechDetectorsErrorsEndTheLiveSession) {
  struct Case {
    std::string name;
    bool live;
    std::string resource_error;
    std::string error;
  };
  // The cases share one fixture, so they also show that an error status does not block the next
  // start. In the second, the host's text is appended to the fixed prefix; in the third the path
  // resolves under resources, but write_detector was not called, so no file is there.
  const std::vector<Case> cases = {
      {"no live road in this build", false, "", std::string(kLiveListenUnavailable)},
      {"unresolved", true, "no resource folder", std::string(kDetectorUnresolved) + "no resource folder"},
      {"missing", true, "", std::string(kDetectorMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->live = c.live;
    host->resource_error = c.resource_error;
    app::Outcome outcome = call("voice_start", live_args());
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, c.error);
    EXPECT_FALSE(installed());
    // Unlike the argument errors, which leave the status idle, these are stored as an error phase
    // with the same text the caller gets.
    EXPECT_EQ(status().phase, kPhaseError);
    EXPECT_EQ(status().error, c.error);
  }
  EXPECT_EQ(host->captures.load(), 0);
}

TEST_F(ListenStartTest, ALiveStartWithTheDetectorStartsCaptureAndTranscription) {
  write_detector();
  app::Outcome outcome = call("voice_start", live_args());
  ASSERT_TRUE(outcome.ok) << json::write_compact(outcome.value);
  EXPECT_EQ(outcome.value["phase"], "connecting");
  EXPECT_EQ(outcome.value["demoScenarioId"], nullptr);
  // Read without waiting: capture has begun by the time the start answers. Transcription runs as a
  // task of its own, so its count is waited for.
  EXPECT_EQ(host->captures.load(), 1);
  EXPECT_EQ(host->permission_records.load(), 1);
  ASSERT_TRUE(eventually([&] { return host->transcriptions.load() == 1; }));
  on_store(*voice, [](VoiceRuntime& runtime_state) {
    // A failed ASSERT leaves just this lambda, which is enough to keep the next line from reading
    // an empty session.
    ASSERT_TRUE(runtime_state.session.has_value());
    EXPECT_NE(runtime_state.session->audio, nullptr);
  });
  // This fake transcription never asks for admission: nothing was opened.
  EXPECT_TRUE(fake.requests_to(api_path("sessions")).empty());
}

TEST_F(ListenStartTest, AStopWhileTheDetectorIsLookedForLeavesIdleAndStartsNoAudio) {
  write_detector();
  // Set before the thread starts, because resource() reads the pointer without a lock.
  host->gate = std::make_shared<Gate>();
  // Written by the starting thread and read after join, which orders the two accesses.
  std::optional<app::Outcome> started;
  // The start does not return until its lookup does, so it needs a thread of its own while this
  // one stops the session.
  std::thread starting([&] { started = call("voice_start", live_args()); });
  {
    std::unique_lock lock(host->gate->mutex);
    ASSERT_TRUE(host->gate->changed.wait_for(lock, 60s, [&] { return host->gate->reached; }));
  }
  // The connecting status is stored before the detector is looked up, so the page can show and
  // stop a start that is still waiting.
  EXPECT_EQ(status().phase, kPhaseConnecting);
  app::Outcome stopped = call("voice_stop");
  ASSERT_TRUE(stopped.ok);
  {
    // Opened after the stop has answered, so the lookup succeeds for a session that is already
    // gone. The start must notice this before it captures audio.
    std::lock_guard lock(host->gate->mutex);
    host->gate->open = true;
    host->gate->changed.notify_all();
  }
  starting.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->ok);
  // The overtaken start is not an error: it succeeds and answers with the idle status the stop
  // left behind.
  EXPECT_EQ(started->value["phase"], "idle");
  EXPECT_EQ(started->value["cloudConfigured"], true);
  EXPECT_FALSE(installed());
  EXPECT_EQ(host->captures.load(), 0);
  // One event from the start and one from the stop. The resumed start must send nothing more, or
  // the page would leave idle again.
  EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "idle"}));
}

// The program exits while a start is under way: the voice scope already refuses the session's
// tasks, so nothing would run the session. It must not stay installed and reported as listening.
TEST_F(ListenStartTest, AStartWhileTheAppExitsLeavesNoSessionBehind) {
  ASSERT_TRUE(tasks->close(10s));
  app::Outcome outcome = call("voice_start", demo_args());
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, std::string(kVoiceAssistantStopped));
  EXPECT_FALSE(installed());
  EXPECT_EQ(status().phase, kPhaseError);
  EXPECT_EQ(status().error, std::string(kVoiceAssistantStopped));
}

TEST_F(ListenStartTest, ARefusedConnectingStatusLeavesNoSessionBehind) {
  {
    // emit reads this flag under the same mutex, possibly on a runtime thread.
    std::lock_guard lock(mutex);
    refuse_emit = true;
  }
  app::Outcome refused = call("voice_start", demo_args());
  ASSERT_FALSE(refused.ok);
  // The text from emit reaches the caller unchanged.
  EXPECT_EQ(refused.value, "the window refused the event");
  EXPECT_FALSE(installed());
  // Idle and not error: the page was never told of this session, so the stored status goes back to
  // where it was before the start.
  EXPECT_EQ(status().phase, kPhaseIdle);
  {
    std::lock_guard lock(mutex);
    refuse_emit = false;
  }
  // The next start is not answered with a stale status: it starts.
  app::Outcome started = call("voice_start", demo_args());
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.value["phase"], "connecting");
  EXPECT_TRUE(installed());
}

TEST_F(ListenStartTest, FinishingWhileListeningStopsTheSession) {
  app::Outcome started = call("voice_start", demo_args());
  ASSERT_TRUE(started.ok);
  const std::string id = started.value["sessionId"].get<std::string>();
  // What finishing does depends on the phase, so the test must not call it while the session is
  // still connecting.
  ASSERT_TRUE(eventually([&] { return status().phase == kPhaseListening; }));
  app::Outcome finished = call("voice_finish_current_answer");
  ASSERT_TRUE(finished.ok);
  // With no answer under way there is nothing to wait for, so finishing ends like a stop: idle, no
  // session, and an end request to the platform.
  EXPECT_EQ(finished.value["phase"], "idle");
  EXPECT_FALSE(installed());
  ASSERT_TRUE(eventually([&] { return !fake.requests_to(api_path("sessions/" + id + "/end")).empty(); }));
}

TEST_F(ListenStartTest, FinishingWhileAnsweringPausesAndKeepsTheSession) {
  app::Outcome started = call("voice_start", demo_args());
  ASSERT_TRUE(started.ok);
  const std::string id = started.value["sessionId"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status().phase == kPhaseListening; }));
  // A placeholder from a throwaway channel, replaced inside the lambda by a receiver on the
  // session's own finish channel. It is subscribed before the command runs, so the test can see
  // what the command sends.
  async::WatchReceiver<bool> finish = async::watch(false).second;
  on_store(*voice, [&](VoiceRuntime& runtime_state) {
    // The phase is set by hand; no answer is produced in this test, so it stays at answering until
    // the command reads it.
    runtime_state.status.phase = kPhaseAnswering;
    finish = runtime_state.session->finish.subscribe();
  });
  app::Outcome finished = call("voice_finish_current_answer");
  ASSERT_TRUE(finished.ok) << json::write_compact(finished.value);
  EXPECT_EQ(finished.value["phase"], "answering");
  // Answering but no longer active: the session stays installed so the current answer can
  // complete, and the finish flag checked below tells it to wind up.
  EXPECT_EQ(finished.value["active"], false);
  EXPECT_TRUE(installed());
  EXPECT_TRUE(*finish.borrow());
  on_store(*voice, [](VoiceRuntime& runtime_state) {
    ASSERT_TRUE(runtime_state.session.has_value());
    EXPECT_EQ(runtime_state.session->audio, nullptr);
  });
  // The pause request has arrived by the time the command answers, so it is counted at once. No
  // end request may go with it, because the session is still in use.
  EXPECT_EQ(fake.requests_to(api_path("sessions/" + id + "/pause")).size(), 1u);
  EXPECT_TRUE(fake.requests_to(api_path("sessions/" + id + "/end")).empty());

  // Answering with no session left: idle.
  on_store(*voice, [](VoiceRuntime& runtime_state) { runtime_state.session.reset(); });
  app::Outcome idle = call("voice_finish_current_answer");
  ASSERT_TRUE(idle.ok);
  EXPECT_EQ(idle.value["phase"], "idle");
}

// Runs the watch directly on a hand-made session, without the start command, so that the session,
// the probe and the clock are all under the test's control.
class SilentTapTest : public ListenStartTest {
 protected:
  // A session whose status the watch may warn on, and an armed probe.
  void arm(std::uint64_t armed_ns) {
    // The same id goes into the session, the status and later the watch's argument, so the watch
    // finds the session it was started for.
    on_store(*voice, [](VoiceRuntime& runtime_state) {
      VoiceSession session;
      session.id = kSession;
      runtime_state.session = std::move(session);
      runtime_state.status.session_id = kSession;
      runtime_state.status.phase = kPhaseListening;
    });
    probe->armed_ns = armed_ns;
    // Equal to the arming time means no signal since arming; a later value counts as signal. The
    // armed flag is set last, once both times are in place.
    probe->last_signal_ns = armed_ns;
    probe->armed = true;
  }
  std::vector<json::Value> warnings() {
    std::lock_guard lock(mutex);
    std::vector<json::Value> out;
    for (const auto& [name, payload] : events) {
      // A status without a warning carries null here, so a cleared warning shows as a null entry
      // and not as a missing one.
      if (name == kVoiceStatusChanged) out.push_back(payload["warning"]);
    }
    return out;
  }
  void step(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // Waits until the watch is asleep on a timer before the clock moves. Without this, a second
      // could pass before the watch had set its timer and the count of silent seconds would fall
      // short.
      ASSERT_TRUE(timers->wait_for_pending(1)) << "second " << i << " of " << seconds;
      timers->advance(1s);
    }
  }

  static constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::shared_ptr<SignalProbe> probe = std::make_shared<SignalProbe>();
  // The first half is the sender a test uses to stop the watch, the second the receiver handed to
  // it.
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
};

TEST_F(SilentTapTest, WarnsOnceAfterTwentySecondsOfSilenceAndClearsOnSignal) {
  const auto t0 = static_cast<std::uint64_t>(clock.host().count());
  arm(t0);
  auto watching = async::spawn_joinable(runtime, watch_for_silent_tap(context(), std::string(kSession), probe, stop.second));
  // Silence is measured from t0: after 19 steps it is one second short of the limit and no event
  // may go out; the single step that follows reaches 20 and raises the warning.
  step(19);
  EXPECT_TRUE(warnings().empty());
  step(1);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  EXPECT_EQ(warnings()[0], "SYSTEM_AUDIO_SILENT");
  EXPECT_EQ(status().warning, "SYSTEM_AUDIO_SILENT");
  // Seconds 21 to 25 are silent too, but the warning is already up and must not be sent again.
  step(5);
  EXPECT_EQ(warnings().size(), 1u);
  // Lets the watch finish its look at second 25 first, so the signal is seen on the next one.
  ASSERT_TRUE(timers->wait_for_pending(1)) << "before the signal";
  // Now t0 plus 25 seconds, later than the arming time, so the step to second 26 finds a signal.
  probe->last_signal_ns = static_cast<std::uint64_t>(clock.host().count());
  step(1);
  // No stop was sent: the watch ends by itself once it has heard a signal, after clearing its
  // warning with a second event.
  EXPECT_TRUE(run(watching.join()).ok());
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  EXPECT_TRUE(warnings()[1].is_null());
  EXPECT_EQ(status().warning, std::nullopt);
}

TEST_F(SilentTapTest, SignalFromTheStartEndsTheWatchWithoutAWarning) {
  const auto t0 = static_cast<std::uint64_t>(clock.host().count());
  arm(t0);
  // One nanosecond past the arming time is enough to count as signal.
  probe->last_signal_ns = t0 + 1;
  auto watching = async::spawn_joinable(runtime, watch_for_silent_tap(context(), std::string(kSession), probe, stop.second));
  // The clock is not moved in this test, so the watch has to end on its first look and not after a
  // timed wait.
  EXPECT_TRUE(run(watching.join()).ok());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SilentTapTest, ARaisedWarningStaysWhenTheSessionStops) {
  const auto t0 = static_cast<std::uint64_t>(clock.host().count());
  arm(t0);
  auto watching = async::spawn_joinable(runtime, watch_for_silent_tap(context(), std::string(kSession), probe, stop.second));
  step(20);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  // Sent while the clock stands still, so the watch must wake on the stop itself and not on its
  // next tick.
  stop.first.send_replace(true);
  EXPECT_TRUE(run(watching.join()).ok());
  // Still one event: stopping does not send a clearing status, which is reserved for a signal that
  // was really heard.
  EXPECT_EQ(warnings().size(), 1u);
}

}  // namespace listen_start_test
}  // namespace kestro::voice
