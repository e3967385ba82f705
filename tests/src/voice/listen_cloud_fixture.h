// A signed-in platform store against the fake platform, on a runtime whose timers move only by
// hand, with a listen session opened on the platform and installed in the listen store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "base/async/timers.h"
#include "src/account/platform_store.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/cloud/session_recovery.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/fake_platform_store.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/src/voice/voice_store_access.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace kestro::voice::cloud_fixture {

// Sets up a sign-in, a store and a task scope that share one hand-moved clock, so that tests can
// run listen work to a result and then read what reached the fake platform. The constructor signs
// the user in, open_installed puts a cloud session into the listen store, and bodies and
// listen_kinds read the recorded requests back. The stop and finish pairs join the installed
// session to the cloud session: a value sent on the first half is seen by whoever holds the
// second. Background work belongs to one scope, which must close before the store stops.
inline constexpr std::string_view kApiPrefix = "/functions/v1/platform/v1/";
inline constexpr std::string_view kSessionText = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline std::string api_path(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }
inline std::string session_route(std::string_view kind) {
  return "sessions/" + std::string(kSessionText) + "/" + std::string(kind);
}
inline test_support::Reply platform_error(int status, std::string_view code) {
  json::Value body{{"error", {{"code", code}, {"message", code}}}};
  return test_support::Reply::json(status, json::write_compact(body));
}

class ListenCloudTest : public ::testing::Test {
 protected:
  // The sign-in goes through the credentials of the store's own configuration, so the store has to
  // exist first. The owner is parsed from the same user's id, which makes sessions opened for it
  // belong to the signed-in account.
  ListenCloudTest() {
    store = platform::testing::fake_platform_store(fake, faults, clock, runtime);
    platform::testing::write_sign_in(store->load_config()->credentials(faults), fake, user);
    owner = codec::Uuid::parse(user.id).value();
  }
  // The scope closes first because its tasks can still reach the store through the context. Both
  // results are checked, so a task that does not end fails the test.
  ~ListenCloudTest() override {
    EXPECT_TRUE(tasks->close(std::chrono::seconds(10)));
    EXPECT_TRUE(store->stop(std::chrono::seconds(120)));
  }

  // Builds a new context on each call, but all of them share the same store, clock, folder and
  // scope. The emit callback drops its event and reports success, so tests here judge by requests
  // and not by emitted statuses.
  ListenContext context() {
    CloudContext cloud;
    cloud.voice.store = voice;
    cloud.voice.clock = &clock;
    cloud.voice.platform_configured = [] { return true; };
    cloud.voice.emit = [](std::string_view, const json::Value&) { return Status{}; };
    cloud.platform = [store = store] { return store; };
    return ListenContext(
        std::move(cloud), [path = data.path()] { return Result<std::filesystem::path>(path); }, tasks);
  }

  template <class T>
  auto run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work), std::chrono::seconds(60));
  }
  template <class T>
  auto joined(async::JoinHandle<T>& handle) {
    return async::block_on(runtime, handle.join(), std::chrono::seconds(60));
  }

  // Opens the session on the platform and installs it as the current listen session.
  std::shared_ptr<CloudSession> open_installed() {
    const codec::Uuid id = codec::Uuid::parse(kSessionText).value();
    auto opened = run(open_session(context().cloud, id, owner, std::nullopt, stop.second, window));
    EXPECT_TRUE(opened.ok()) << opened.error();
    // The lease from the open request, the window it was opened with and the receiving ends of
    // stop and finish go into one cloud session. The sending ends go into the local session below.
    CloudSession::Options options{id,           owner,         *opened, session_recovery::path(data.path(), owner),
                                  window,       stop.second,   finish.second, clock.monotonic(),
                                  voice->shared_sequence()};
    auto session = std::make_shared<CloudSession>(std::move(options));
    VoiceSession local;
    local.id = std::string(kSessionText);
    local.stop = stop.first;
    local.finish = finish.first;
    local.cloud = session;
    // The session and the status id are set in one store call, so they change together. The
    // callback moves the local session out and must therefore run once.
    on_store(*voice, [&](VoiceRuntime& runtime_state) {
      runtime_state.session = std::move(local);
      runtime_state.status.session_id = std::string(kSessionText);
    });
    return session;
  }
  // The listen store no longer holds a session.
  void uninstall() {
    // Drops the store's session but leaves the status id as it was. A caller that kept the pointer
    // from open_installed still holds the cloud session.
    on_store(*voice, [](VoiceRuntime& runtime_state) { runtime_state.session.reset(); });
  }

  std::vector<std::string> bodies(std::string_view route) const {
    std::vector<std::string> out;
    for (const auto& request : fake.requests_to(api_path(route))) out.push_back(request.body);
    return out;
  }
  // The routes of the listen requests so far, in order ("events", "heartbeat", ...).
  std::vector<std::string> listen_kinds() const {
    // The empty kind leaves a prefix that ends in a slash, so a path ending in "/heartbeat" is cut
    // down to "heartbeat". The open request goes to "sessions" without that slash and is left out.
    const std::string prefix = api_path(session_route(""));
    std::vector<std::string> out;
    for (const auto& request : fake.requests()) {
      if (request.path.starts_with(prefix)) out.push_back(request.path.substr(prefix.size()));
    }
    return out;
  }
  // Moves the clock to the next timer once it is due exactly `delay` from now.
  void advance_exactly(std::chrono::nanoseconds delay) {
    // The due time is fixed before the wait, and the clock moves once a timer is parked for
    // exactly that moment. Moving it earlier would let a late sleeper count from the new time.
    const auto due = clock.monotonic() + delay;
    ASSERT_TRUE(test_support::eventually([&] { return timers->next_due() == due; }));
    timers->advance(delay);
  }

  // The declaration order is the construction order: the user needs the fake, the timers need the
  // clock, the runtime needs the timers, and the listen store and the scope need the runtime.
  // Destruction runs the other way round.
  test_support::FakeAccountPlatform fake;
  test_support::FakeAccountPlatform::User user = fake.add_user("ada@example.com");
  test_support::TempFolder data;
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<platform::testing::MemorySecrets> memory = std::make_shared<platform::testing::MemorySecrets>();
  std::shared_ptr<platform::testing::FaultySecrets> faults =
      std::make_shared<platform::testing::FaultySecrets>(memory);
  std::shared_ptr<platform::PlatformStore> store;
  std::shared_ptr<VoiceStore> voice = std::make_shared<VoiceStore>(runtime);
  codec::Uuid owner;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::watch(false);
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> finish = async::watch(false);
  std::shared_ptr<LeaseWindow> window = closed_window();
  std::shared_ptr<async::TaskScope> tasks = std::make_shared<async::TaskScope>(runtime, "listen");
};

// A listen session whose platform answers each transcription request with the reply set last.
class TranscribeRouteTest : public ListenCloudTest {
 protected:
  TranscribeRouteTest() {
    fake.on_platform("POST", session_route("transcribe"),
                     [this](const test_support::RecordedRequest& request, const auto&) {
                       std::function<test_support::Reply(const json::Value&)> reply;
                       {
                         // The function is copied under the lock and called after it is released,
                         // so a slow reply does not block answer_with. Set an answer before the
                         // first request, because calling an empty function throws.
                         std::lock_guard lock(mutex);
                         reply = answer;
                       }
                       return reply(json::parse(request.body).value());
                     });
  }

  // The route reads `answer`, which goes before the fake does.
  ~TranscribeRouteTest() override { fake.stop(); }

  // How the platform answers each transcription request from now on.
  void answer_with(std::function<test_support::Reply(const json::Value& body)> reply) {
    std::lock_guard lock(mutex);
    answer = std::move(reply);
  }

  std::mutex mutex;  // guards answer
  std::function<test_support::Reply(const json::Value&)> answer;
};

}  // namespace kestro::voice::cloud_fixture
