// Exit with work under way in the areas, all started the way the page starts it: a live Listen
// session whose turn waits for its transcription, a cloud action whose answer has begun to stream,
// an own-key answer whose vendor stream has begun, and a screen capture whose text recognition
// holds. Each reply is held open by its server until the client goes; the recognition holds until
// the test lets it go or its caller's stop is raised. The exit ends all of it within the sum of the
// exit bounds, every held connection is closed by the program, the Listen session is ended at the
// platform, and nothing of the application is left running; the recognition, abandoned by the
// exit, ends without being let go and leaves no screenshot behind (the AddressSanitizer runner also
// reports any leak at its end).
//
// The runner links the held capture and recognition of native/fake/held_capture.h in place of the
// real ones; system audio is real.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "framework/ipc/errors.h"
#include "native/fake/held_capture.h"
#include "src/account/credentials.h"
#include "src/account/platform_store.h"
#include "src/commands/errors.h"
#include "src/deployment/build_configuration.h"
#include "src/shell/event_handlers.h"
#include "src/shell/setup.h"
#include "src/shell/test_build_hooks.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/audio/speech_workers.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/src/shell/shell_harness.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/fake_vendor_streams.h"
#include "tests/support/loopback_server.h"
#include "tests/support/private_pulse.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace kestro::app {
// Named: the other shell tests share this folder's unity build.
namespace exit_with_work_test {
namespace {

using namespace std::chrono_literals;
using framework::fake::FakeWindow;
using test_support::Part;
using test_support::RecordedRequest;
using test_support::Reply;
using testing::ShellHarness;

constexpr std::string_view kApiPrefix = "/functions/v1/platform/v1/";
constexpr std::string_view kProject = "project-1";
constexpr std::string_view kSpokenQuestion = "Where is Paris?";
constexpr std::string_view kChatPath = "/openai/v1/chat/completions";
constexpr int kActionChannel = 9;
constexpr int kOwnKeyChannel = 11;

std::string api_path(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }

// Replies that stay open until the client goes: after their first parts they send `keep_alive`
// every 20 ms (for two minutes, far longer than any run of the test), so that the server notices at
// once when the program closes the connection. Each reply's sending is watched.
class HeldReplies {
 public:
  Reply hold(Reply reply, std::string_view keep_alive) {
    for (int i = 0; i < 6'000; ++i) reply.parts.push_back(Part{20ms, std::string(keep_alive)});
    auto sending = std::make_shared<int>(0);
    {
      std::lock_guard lock(mutex_);
      watched_.push_back(sending);
    }
    reply.sending = std::move(sending);
    return reply;
  }
  // Held replies so far, and those still being sent.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return watched_.size();
  }
  std::size_t open() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& watched : watched_) count += watched.expired() ? 0 : 1;
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<int>> watched_;
};

// What the test reads of the shell's listen feature: the tasks of its sessions (heartbeats, timers,
// ends) still running, and its speech worker threads alive.
std::size_t listen_tasks_running(Shell& shell) { return shell.listen().tasks->running(); }
std::size_t listen_workers_alive(Shell& shell) { return shell.voice_component->speech_workers()->live(); }
// What it reads of the capture answers area: the tasks of its scope still running.
std::size_t capture_tasks_running(Shell& shell) { return shell.capture_answers_component->context().scope->running(); }

class ExitWithWork : public ::testing::Test {
 protected:
  ExitWithWork() {
    native_fake::held::hold_recognitions();
    // What setup's account store is built with, as in the program's test builds: the fake
    // platform, signed in as `user`.
    auto load_config = platform::testing::fake_platform_config(fake.origin(), fake.publishable_key());
    auto config = load_config();
    EXPECT_TRUE(config.ok());
    if (config.ok()) {
      auto credentials = config->credentials(secrets);
      EXPECT_TRUE(credentials.write_verified(platform::kRefreshTokenRecord, fake.issue_refresh_token(user)).ok());
      EXPECT_TRUE(credentials.write_verified(platform::kLocalHistoryOwnerRecord, user.id).ok());
    }
    hooks.adjust_platform_store = [secrets = secrets, load_config](platform::PlatformStoreOptions& options) {
      options.secrets = secrets;
      options.http.trusted_ca_pem = test_support::test_pki().ca_pem;
      options.load_config = load_config;
    };
    hooks.adjust_own_key_vendors = [origin = vendor.origin()](OwnKeyVendors& vendors) {
      vendors.hosts = ai::VendorHosts{origin, origin, origin, origin};
      vendors.trusted_ca_pem = test_support::test_pki().ca_pem;
    };
    harness = std::make_unique<ShellHarness>(std::vector<std::string>{"kestro"}, false, ShellHarness::Timers::kSystem,
                                             appconfig::BuildConfiguration::debug(), hooks);

    fake.on_platform("POST", "session-telemetry",
                     [](const RecordedRequest&, const auto&) { return Reply::json(200, "{}"); });
    fake.on_platform("GET", "ai/prompts/modes", [](const RecordedRequest&, const auto&) {
      return Reply::json(200, R"({"interview":"Answer as the candidate would, briefly."})");
    });
    // The account's debug AI preferences, which the own-key choices are kept in too.
    fake.on_platform("GET", "me/debug-ai-preferences",
                     [](const RecordedRequest&, const auto&) { return Reply::json(200, "null"); });
    fake.on_platform("POST", "me/debug-ai-preferences",
                     [](const RecordedRequest&, const auto&) { return Reply::json(200, "{}"); });
    // A turn's transcription: the status and headers at once, then only the white space a JSON
    // body may begin with.
    fake.on_platform_pattern("POST", "sessions/*/transcribe", [this](const RecordedRequest&, const auto&) {
      Reply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.chunked = true;
      return held.hold(std::move(reply), " ");
    });
    // A cloud action: its start and the first piece of its answer, then comments.
    fake.on_platform("POST", "ai/actions", [this](const RecordedRequest& request, const auto&) {
      const std::string id = json::parse(request.body).value().at("id").get<std::string>();
      const json::Value running{{"id", id}, {"status", "running"}};
      fake.set_action(id, running);
      return held.hold(Reply::event_stream({Part{0ms, test_support::stream_event("action", running)},
                                            Part{0ms, test_support::stream_event("delta", {{"text", "Four"}})}}),
                       ":\n\n");
    });
    // The vendor's chat stream: its role chunk and the first piece of its content, then comments.
    vendor.on("POST", std::string(kChatPath), [this](const RecordedRequest&) {
      const std::vector<std::string> events = test_support::chat_stream_events();
      return held.hold(Reply::event_stream({Part{0ms, events[0]}, Part{0ms, events[1]}}), ":\n\n");
    });
  }

  // A test that stops early lets the held recognition go, so that the runtime's end does not wait
  // for it.
  ~ExitWithWork() override { native_fake::held::release_recognitions(); }

  void SetUp() override {
    ASSERT_EQ(test_support::run_program(
                  {"espeak-ng", "-v", "en-us", "-w", spoken.string(), std::string(kSpokenQuestion)}),
              0);
    ASSERT_TRUE(pulse.start()) << pulse.log();
  }

  FakeWindow& page() { return harness->window("main"); }

  json::Value success(std::string_view command, const json::Value& args) {
    const std::size_t before = page().responses().size();
    page().send_ipc(FakeWindow::call(command, args));
    EXPECT_TRUE(testing::eventually([&] { return page().responses().size() > before; })) << command;
    const auto responses = page().responses();
    if (responses.size() <= before) return {};
    EXPECT_EQ(responses[before].status, 200) << command << ": " << responses[before].body;
    return json::Value::parse(responses[before].body);
  }
  // The messages of channel `id` the page received.
  std::size_t channel_messages(int id) {
    testing::pump();
    std::size_t count = 0;
    for (const json::Value& message : page().messages()) {
      if (message.value("kind", "") == "channel" && message.value("id", -1) == id) ++count;
    }
    return count;
  }
  std::string last_phase() {
    const std::vector<json::Value> statuses = harness->events("voice-status-changed");
    return statuses.empty() ? std::string() : statuses.back().value("phase", "");
  }

  // Declared first, so that they stop last: their handlers read the members below.
  test_support::FakeAccountPlatform fake;
  test_support::LoopbackServer vendor;
  HeldReplies held;
  test_support::FakeAccountPlatform::User user = fake.add_user("ada@example.com");
  std::shared_ptr<platform::testing::MemorySecrets> secrets = std::make_shared<platform::testing::MemorySecrets>();
  TestBuildHooks hooks;
  test_support::TempFolder audio_folder;
  std::filesystem::path spoken = audio_folder.path() / "question.wav";
  test_support::PrivatePulse pulse{audio_folder.path()};
  std::unique_ptr<ShellHarness> harness;
};

TEST_F(ExitWithWork, EndsAListenTurnACloudActionAnOwnKeyStreamAndARecognitionWithinTheBounds) {
  auto reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting(reports);
  SetupEnvironment environment;
  // The process's hang watchdog is not started: its stop is the diagnostics test's.
  environment.start_watchdog = [](framework::App&) { return Status{}; };
  ASSERT_TRUE(setup_app(harness->app(), environment).ok());
  // As in the program: the work the runtime hands to the main thread goes through the
  // application's queue (the capture reads the windows there).
  harness->runtime().set_main_executor(harness->app().main_executor());
  Shell& shell = harness->shell();
  harness->listen("voice-status-changed");

  // A live Listen session hears a spoken question; its turn goes to the transcription, which holds.
  const json::Value started = success(
      "voice_start", {{"projectId", kProject}, {"sessionHistory", json::Value::array()}, {"owner", user.id}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  const std::string session = started.at("sessionId").get<std::string>();
  ASSERT_TRUE(testing::eventually([&] { return last_phase() == "listening"; })) << last_phase();
  {
    test_support::SinkPlayer player(spoken);
    ASSERT_TRUE(testing::eventually(
        [&] { return !fake.requests_to(api_path("sessions/" + session + "/transcribe")).empty(); }));
  }

  // A cloud action streams the first piece of its answer to the page, then holds.
  const json::Value request{
      {"id", codec::Uuid::v4().to_string()}, {"kind", "screen"}, {"session_id", nullptr}, {"text", "What is 2+2?"}};
  page().send_ipc(FakeWindow::call(
      "cloud_action_start", {{"request", request}, {"owner", user.id}, {"onProgress", {{"__kestroChannel", kActionChannel}}}}));
  ASSERT_TRUE(testing::eventually([&] { return channel_messages(kActionChannel) >= 1; }));

  // An own-key answer of chosen questions: its vendor's stream has begun and holds.
  success("byok_select_model", {{"provider", "groq"}, {"model", "openai/gpt-oss-20b"}});
  success("byok_save_api_key", {{"provider", "groq"}, {"apiKey", "sk-test"}});
  success("byok_select_provider", {{"provider", "groq"}});
  page().send_ipc(FakeWindow::call("autopilot_regenerate_answer",
                                   {{"projectId", kProject},
                                    {"questions", json::Value::array({"What is 2+2?"})},
                                    {"sessionHistory", json::Value::array()},
                                    {"onProgress", {{"__kestroChannel", kOwnKeyChannel}}}}));
  const std::vector<std::string> chat = test_support::chat_stream_events();
  const std::uint64_t first_parts = chat[0].size() + chat[1].size();
  ASSERT_TRUE(testing::eventually([&] { return vendor.part_bytes_sent() >= first_parts; }));

  // A screen capture, taken, its text recognition held.
  page().send_ipc(
      FakeWindow::call("autopilot_capture_content", {{"captureMode", "screen"}, {"captureWindow", "main"}}));
  ASSERT_TRUE(testing::eventually([&] { return native_fake::held::recognitions_begun() == 1; }));
  const std::vector<std::string> screenshots = native_fake::held::captured_paths();
  ASSERT_EQ(screenshots.size(), 1u);

  // Under way: the turn, the action and the vendor stream, each on a held connection, and the
  // three commands.
  ASSERT_EQ(held.held(), held.open());
  ASSERT_GE(held.open(), 3u);
  const std::size_t calls = page().responses().size();
  ASSERT_EQ(shell.router().running(), 3u);
  EXPECT_GE(listen_workers_alive(shell), 1u);

  const std::size_t reported = reports->events().size();

  // The reporting session ends only after every area and the router stopped.
  std::vector<std::size_t> running_at_end;
  EventHooks exit_hooks;
  exit_hooks.end_reporting_session = [&] {
    running_at_end = {shell.router().running(), listen_tasks_running(shell), listen_workers_alive(shell),
                      capture_tasks_running(shell)};
  };
  exit_hooks.flush_reports = [] { return true; };
  framework::RunEvent exit(framework::RunEventKind::kExit);
  const auto exiting = std::chrono::steady_clock::now();
  on_run_event(harness->app(), exit, exit_hooks);
  const auto took = std::chrono::steady_clock::now() - exiting;

  std::chrono::milliseconds bounds = Shell::kRouterExitBound + Shell::kBackgroundExitBound;
  for (const auto& component : shell.exit_order()) bounds += component->exit_bound();
  EXPECT_LT(took, bounds);
  EXPECT_EQ(running_at_end, (std::vector<std::size_t>{0, 0, 0, 0}));

  // The three calls under way were answered: the cloud action with its cancelled state (the cloud
  // actions' stop cancels what runs, at the platform too); the own-key answer as dropped or, where
  // its request saw the cancellation first, with the cancellation as its failure (whose words
  // depend on how far the exchange had got); the capture as dropped, its task ended while it
  // waited for the recognition, or, where the exit's stop reached the recognition first, with the
  // abandoned recognition's failure (answered like a passed deadline, at once).
  ASSERT_TRUE(testing::eventually([&] { return page().responses().size() == calls + 3; }));
  std::vector<json::Value> answers;
  for (std::size_t i = calls; i < calls + 3; ++i) answers.push_back(json::Value::parse(page().responses()[i].body));
  const auto cancelled_action = [](const json::Value& answer) {
    return answer.is_object() && answer.value("status", "") == "cancelled";
  };
  const auto ended_own_key = [](const json::Value& answer) {
    return answer.is_string() && (answer.get<std::string>() == framework::kReplyDropped ||
                                  answer.get<std::string>().ends_with("The request was cancelled"));
  };
  const auto dropped_capture = [](const json::Value& answer) {
    return answer.is_string() &&
           (answer.get<std::string>() == framework::kReplyDropped ||
            answer.get<std::string>() == "Could not recognize captured text: Text recognition timed out after 30 s");
  };
  std::vector<std::size_t> order = {0, 1, 2};
  bool answered = false;
  do {
    answered = cancelled_action(answers[order[0]]) && ended_own_key(answers[order[1]]) &&
               dropped_capture(answers[order[2]]);
  } while (!answered && std::next_permutation(order.begin(), order.end()));
  EXPECT_TRUE(answered) << json::Value(answers).dump();
  // The program let go of every held connection, and ended the Listen session at the platform.
  EXPECT_TRUE(test_support::eventually([&] { return held.open() == 0; })) << held.open() << " still open";
  EXPECT_FALSE(fake.requests_to(api_path("sessions/" + session + "/end")).empty());
  const auto ended = fake.listen_session(session);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, "ended");

  // The recognition ends without being let go: the exit abandoned it, so its blocking job does not
  // hold the runtime's end. Its capture job, abandoned by its call, removes the screenshot and
  // answers nobody.
  const bool recognition_ended = testing::eventually([&] { return native_fake::held::recognitions_ended() == 1; });
  EXPECT_TRUE(recognition_ended) << "the exit left the recognition holding";
  // Else let go, so that the harness's end below does not wait for it.
  if (!recognition_ended) native_fake::held::release_recognitions();
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(screenshots[0]); })) << screenshots[0];

  // Nothing is taken any more, and nothing of the work went on: no new request reached a server.
  const std::size_t platform_requests = fake.requests().size();
  const std::size_t vendor_requests = vendor.requests().size();
  page().send_ipc(FakeWindow::call("voice_status", json::Value::object()));
  testing::pump();
  ASSERT_EQ(page().responses().size(), calls + 4);
  EXPECT_EQ(json::Value::parse(page().responses()[calls + 3].body), std::string(kApplicationExiting));
  harness.reset();
  // Work the exit cut short is no failure to report.
  std::vector<std::string> after;
  for (const auto& event : reports->events()) after.push_back(event.operation + ": " + event.message);
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(std::min(reported, after.size())));
  EXPECT_TRUE(after.empty()) << json::Value(after).dump();
  EXPECT_EQ(fake.requests().size(), platform_requests);
  EXPECT_EQ(vendor.requests().size(), vendor_requests);
}

}  // namespace
}  // namespace exit_with_work_test
}  // namespace kestro::app
