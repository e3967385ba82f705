// One capture answer on the cloud road, driven through the command router the way the workspace
// page drives it: a capture over the scripted native layer, its input, a cloud action of kind
// "screen" at the fake account platform streaming its answer, the answer read into a batch, and
// the batch saved into a session. The project's context is set through its own commands first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "base/async/timers.h"
#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "framework/app.h"
#include "framework/ipc/grants.h"
#include "native/fake/fake_native.h"
#include "src/account/platform_store.h"
#include "src/capture_answers/autopilot_commands.h"
#include "src/capture_answers/autopilot_context.h"
#include "src/cloud_actions/cloud_action_commands.h"
#include "src/context/context_component.h"
#include "src/context/project_context_commands.h"
#include "src/platform/account_commands.h"
#include "src/shell/command_router.h"
#include "src/storage/sessions/session_commands.h"
#include "src/storage/sessions/sessions_store.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/src/account/fake_platform_store.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/src/storage/sessions/fake_sessions_host.h"
#include "tests/src/capture_answers/quiet_host.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

using namespace std::chrono_literals;
using framework::fake::FakeDesktop;
using framework::fake::FakeWindow;
using framework::fake::pump;

constexpr const char* kProject = "project-1";
// The block with the smaller y comes first on purpose: the capture has to put y 0.8 ahead of y
// 0.2, so the question ends up before "lower". The question has no confidence, which must stay
// absent in the input.
constexpr const char* kRecognized =
    R"([{"text":"lower","confidence":0.5,"box":[0.1,0.2,0.3,0.1]},{"text":"What is 2+2?","box":[0.1,0.8,0.3,0.1]}])";
// The model's reply, as the platform's action returns it.
constexpr const char* kModelReply =
    R"({"status":"ok","summary":"One sum.","noteTitle":"Maths","tasks":[{"id":"t1","title":"Sum","kind":"math",)"
    R"("question":"What is 2+2?","answer":"Four."}],"ignoredRegions":["clock"]})";

// The application as the capture commands see it, over the signed-in platform, the context area
// and the fake desktop.
class RoadHost final : public testing::QuietHost {
 public:
  // The desktop is shared with the fixture, so windows the test creates are the ones the capture
  // commands find.
  RoadHost(platform::PlatformContext platform, context::ContextResources contexts, std::filesystem::path screenshots,
           std::shared_ptr<FakeDesktop> desktop, async::MainExecutor* main)
      : platform_(std::move(platform)),
        contexts_(std::move(contexts)),
        screenshots_(std::move(screenshots)),
        desktop_(std::move(desktop)),
        main_(main) {}

  asio::awaitable<Status> account_session() override { return check_account(platform_); }
  bool stored_content_protection_enabled() override { return true; }
  Result<std::filesystem::path> screenshot_folder() override { return screenshots_; }
  // Reads through the resources of the same component whose commands store the settings, so
  // instructions and language set by a command show up in the next input.
  asio::awaitable<Result<context::ResolvedProjectContext>> resolve_project_context(std::string project_id) override {
    return context::effective_project_context(contexts_, std::move(project_id));
  }
  // An error here keeps the test honest: a command that began to need this call would not be fed
  // invented data.
  asio::awaitable<Result<json::Value>> platform_get(std::string) override { co_return Err(std::string("not used")); }
  // Work posted here waits for the main thread's queue, so the test thread has to keep pumping
  // while a command runs; reply() does that.
  Status post_to_main(std::function<void()> task) override { return main_->post(std::move(task)); }
  bool has_window(std::string_view label) override { return desktop_->window(label) != nullptr; }
  // The label must name an existing window. The lookup yields null for an unknown one, so
  // has_window() comes first; the same holds for hiding and showing.
  Result<bool> window_visible(std::string_view label) override { return desktop_->window(label)->visible; }
  Status hide_window(std::string_view label) override { return desktop_->window(label)->hide(); }
  Status show_window(std::string_view label) override { return desktop_->window(label)->show(); }

 private:
  // A static coroutine that takes the platform by value: its frame owns the copy, so a pending
  // check does not depend on the host still being alive.
  static asio::awaitable<Status> check_account(platform::PlatformContext platform) {
    auto asking = platform::account_session(std::move(platform));
    auto session = co_await std::move(asking);
    // The error is passed on as it is; on success the session itself is dropped, since the capture
    // commands ask just whether there is one.
    if (!session.ok()) co_return Err(std::move(session).error());
    co_return Status{};
  }

  platform::PlatformContext platform_;
  context::ContextResources contexts_;
  std::filesystem::path screenshots_;
  std::shared_ptr<FakeDesktop> desktop_;
  // Not owned: a task on the main thread's queue may hold the last reference to the host, which
  // must not end the queue from the queue's own thread. The fixture's application outlives it.
  async::MainExecutor* main_;
};

class NoPicker final : public context::ContextHost {
 public:
  // Calls back at once, before returning, so a command that asked for files gets an answer and is
  // not left waiting.
  void pick_files(std::optional<std::string>, std::vector<std::string>,
                  std::function<void(Result<std::vector<std::filesystem::path>>)> done) override {
    done(Err(std::string("no file picker here")));
  }
};

class CloudRoad : public ::testing::Test {
 protected:
  // The order matters. The sign-in is stored before a command can ask for the session, the
  // application exists before its executor is handed out, and the router comes last because it
  // needs the complete command list.
  CloudRoad() {
    // The scripted native layer is reached through free functions and not through the fixture, so
    // a script left by an earlier test has to be cleared.
    native_fake::reset();
    platform_store = platform::testing::fake_platform_store(fake, secrets, clock, runtime);
    user = fake.add_user("ada@example.com");
    // Writes the credentials where the platform store looks for them, so the commands find a
    // signed-in user without going through a sign-in.
    platform::testing::write_sign_in(platform_store->load_config()->credentials(secrets), fake, user);
    // The platform context is copied into the capture host and the cloud actions; the copies share
    // this cell and with it one store.
    auto cell = std::make_shared<platform::PlatformStoreCell>();
    cell->set(platform_store);
    platform::PlatformContext platform;
    platform.store = cell;
    platform.data_directory = data.path();

    contexts = std::make_unique<context::ContextComponent>(
        data.path(), std::make_shared<NoPicker>(), [](const std::filesystem::path&) { return false; }, runtime);

    framework::AppConfig config;
    config.product_name = "Kestro";
    config.identifier = "app.kestro.test";
    config.authority = std::make_shared<framework::GrantTable>();
    // The handler looks up `router` at the time of a call. It is still null here, so the page must
    // not send anything before the constructor has finished.
    app = framework::AppBuilder(config)
              .backend(framework::fake::make_fake_backend(desktop))
              .invoke_handler([this](framework::Invocation& call) { return router->route(call); })
              .build()
              .value();
    // Must follow build(), which creates the executor, and comes before any command runs.
    runtime.set_main_executor(app->main_executor());
    framework::WindowConfig main;
    // The label is used twice: page() looks the window up by it, and the capture command names it
    // as the window to capture from.
    main.label = "main";
    EXPECT_TRUE(app->create_window(main).ok());

    AutopilotContext capture;
    capture.store = std::make_shared<AutopilotStore>();
    capture.data_directory = data.path();
    capture.host = std::make_shared<RoadHost>(platform, contexts->resources(), data.path() / "captures", desktop,
                                              app->main_executor().get());
    // Captures run in a scope owned by the fixture, so the destructor can close it and wait before
    // the things they use are gone.
    capture.scope = captures;
    capture.warmup = std::make_shared<WarmupWorker>();
    capture.slots = std::make_shared<CaptureSlots>(clock);
    capture.clock = &clock;

    // The commands of four areas go into one list, so the test reaches them all through the same
    // page and router.
    for (auto& command : contexts->commands()) commands.push_back(std::move(command));
    for (auto& command : capture_answers::commands(capture)) commands.push_back(std::move(command));
    // Gets the same sessions store as the session commands below, so both areas work on one set of
    // sessions.
    for (auto& command : cloud_actions::commands(cloud_actions::CloudActionsContext{
             platform, std::make_shared<cloud_actions::CloudActionStore>(), {}, sessions_store, nullptr})) {
      commands.push_back(std::move(command));
    }
    for (auto& command : storage::commands(storage::SessionsContext{data.path(), sessions_store, sessions_host, &clock})) {
      commands.push_back(std::move(command));
    }
    router = std::make_unique<app::CommandRouter>(commands, runtime);
  }

  // Shuts down from the outside in: the router first, so that no further calls start, then running
  // captures, then the components and stores they use. The application goes last because the
  // capture host holds a plain pointer to its executor.
  ~CloudRoad() override {
    router->close(10s);
    captures->close(10s);
    contexts->close(10s);
    (void)sessions_store->stop(10s);
    EXPECT_TRUE(platform_store->stop(10s));
    // Runs what the closing steps left on the main queue while the application still exists; the
    // second pump handles what its own end leaves behind.
    pump();
    app.reset();
    pump();
  }

  FakeWindow& page() { return *desktop->window("main"); }

  // The reply to one call; `ok` says whether it was a success.
  json::Value reply(std::string_view command, const json::Value& args, bool* ok = nullptr) {
    // The count before the call is also the index of its reply. This holds as long as calls are
    // made one after another, as the tests do.
    const std::size_t before = page().responses().size();
    page().send_ipc(FakeWindow::call(command, args));
    // Measured on the real clock. The fixture's manual clock stands still, so a limit based on it
    // would not run out.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The loop pumps because a command may need the main thread to finish, and the short sleep
    // leaves time to the runtime's own threads.
    while (page().responses().size() <= before && std::chrono::steady_clock::now() < deadline) {
      pump();
      std::this_thread::sleep_for(1ms);
    }
    const auto responses = page().responses();
    EXPECT_GT(responses.size(), before) << command;
    // With no reply `ok` keeps the caller's value. Callers therefore start it at the outcome they
    // do not expect: false in success(), true where a refusal is wanted.
    if (responses.size() <= before) return {};
    // An error reply has another status, but its body is JSON too, so it is parsed and returned in
    // the same way.
    if (ok) *ok = responses[before].status == 200;
    return json::Value::parse(responses[before].body);
  }
  json::Value success(std::string_view command, const json::Value& args) {
    bool ok = false;
    json::Value value = reply(command, args, &ok);
    // Reports a refusal and still returns the error value, as a function with a result cannot use
    // ASSERT. That is why tests check the type of the returned value before reading it.
    EXPECT_TRUE(ok) << command << ": " << value.dump();
    return value;
  }
  // The messages of channel `id` the page received, in order.
  std::vector<json::Value> channel(int id) {
    std::vector<json::Value> payloads;
    for (const json::Value& message : page().messages()) {
      // The defaults let a message without a kind or an id be skipped, where a plain lookup would
      // throw.
      if (message.value("kind", "") == "channel" && message.value("id", -1) == id) payloads.push_back(message.at("payload"));
    }
    return payloads;
  }

  // The order of the members is their order of construction: clock, then timers, then runtime,
  // then the scope and the sessions store that take the runtime. Destruction runs the other way,
  // with the temporary folder last.
  test_support::TempFolder data;
  test_support::FakeAccountPlatform fake;
  test_support::FakeAccountPlatform::User user;
  time::ManualClock clock;
  // Timers follow the manual clock and not real time, and no test here advances it.
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<platform::testing::MemorySecrets> secrets = std::make_shared<platform::testing::MemorySecrets>();
  std::shared_ptr<platform::PlatformStore> platform_store;
  std::unique_ptr<context::ContextComponent> contexts;
  std::shared_ptr<async::TaskScope> captures = std::make_shared<async::TaskScope>(runtime, "captures");
  std::shared_ptr<storage::SessionsStore> sessions_store = std::make_shared<storage::SessionsStore>(runtime);
  std::shared_ptr<storage::testing::FakeSessionsHost> sessions_host = std::make_shared<storage::testing::FakeSessionsHost>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<framework::App> app;
  std::vector<app::Command> commands;
  std::unique_ptr<app::CommandRouter> router;
};

TEST_F(CloudRoad, ACaptureIsAnsweredByAScreenActionAndSavedIntoTheSession) {
  // The project's answer settings, through the context commands.
  success("project_context_set_instructions", {{"projectId", kProject}, {"customInstructions", "Be brief."}});
  // Both settings come back in the input of step 2, as "de" and "Be brief.", which shows that the
  // stored context is the one being read.
  success("project_context_set_language", {{"projectId", kProject}, {"language", "de"}});

  // 1. The capture, recognized by the scripted native layer.
  native_fake::script_recognition({kRecognized, std::nullopt});
  // The recognition has to be scripted before this call, which uses it up.
  const json::Value captured = success("autopilot_capture_content", {{"captureMode", "screen"}, {"captureWindow", "main"}});
  ASSERT_TRUE(captured.is_object()) << captured.dump();
  // The id is made by the capture, so later steps and the expected batch take it from this reply.
  const std::string capture_id = captured.at("captureId").get<std::string>();
  // The order is reversed against the script: the block at y 0.8 comes before the one at y 0.2.
  EXPECT_EQ(captured.at("recognizedText"), "What is 2+2?\nlower");

  // 2. Its input, which consumes it.
  const json::Value history = json::Value::array({{{"question", "Earlier?"}, {"answer", "Yes."}}});
  const json::Value input =
      success("autopilot_cloud_input", {{"captureId", capture_id}, {"projectId", kProject}, {"sessionHistory", history}});
  ASSERT_TRUE(input.is_string()) << input.dump();
  // The blocks stand in the order the capture gave them, each with its own fields. job_context and
  // project_materials are empty because the project has neither a job nor documents.
  EXPECT_EQ(input.get<std::string>(),
            R"({"ocr":[{"text":"What is 2+2?","box":[0.1,0.8,0.3,0.1]},{"text":"lower","confidence":0.5,)"
            R"("box":[0.1,0.2,0.3,0.1]}],"output_language":"de","response_length":"balanced","mode":"interview",)"
            R"("custom_instructions":"Be brief.","job_context":"","project_materials":[],)"
            R"("previous_suggestions":[{"question":"Earlier?","answer":"Yes."}]})");
  bool ok = true;
  // The arguments are the same as before, so the refusal comes from the first call having taken
  // the capture.
  EXPECT_EQ(reply("autopilot_cloud_input", {{"captureId", capture_id}, {"projectId", kProject}, {"sessionHistory", history}}, &ok),
            "CAPTURE_NOT_AVAILABLE");
  EXPECT_FALSE(ok);

  // 3. The cloud action of kind "screen" with that text, its answer streamed.
  const codec::Uuid action = codec::Uuid::v4();
  const std::string reply_text = kModelReply;
  // The cut after 40 characters falls inside the key noteTitle, so neither part is valid JSON
  // alone. The page has to join the deltas, while the completed event carries the whole text
  // again.
  fake.script_action_events(
      {{"action", {{"id", action.to_string()}, {"status", "running"}}},
       {"delta", {{"text", reply_text.substr(0, 40)}}},
       {"delta", {{"text", reply_text.substr(40)}}},
       {"completed", {{"id", action.to_string()}, {"status", "completed"}, {"result", reply_text},
                      {"source", {{"provider", "openrouter"}, {"model", "vendor/model-1"}}}}}});
  // The input is passed on as one string that itself holds JSON; it is not unpacked into the
  // request.
  const json::Value request = {{"id", action.to_string()}, {"kind", "screen"}, {"session_id", nullptr}, {"text", input}};
  // The number 9 names the page's channel for progress, read back below through channel(9). The
  // command replies once the action has ended, so its snapshot already says "completed".
  const json::Value snapshot =
      success("cloud_action_start", {{"request", request}, {"owner", user.id}, {"onProgress", {{"__kestroChannel", 9}}}});
  ASSERT_TRUE(snapshot.is_object()) << snapshot.dump();
  EXPECT_EQ(snapshot.at("status"), "completed");
  const auto posted = fake.requests_to("/functions/v1/platform/v1/ai/actions");
  // Exactly one request: starting the action must not post it twice.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body)->at("text"), input);
  const std::vector<json::Value> deltas = channel(9);
  // Four events were scripted but two messages arrive: the start and the completion do not appear
  // on the progress channel.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].at("text").get<std::string>() + deltas[1].at("text").get<std::string>(), reply_text);

  // 4. The answer read into the batch.
  const json::Value batch = success("autopilot_cloud_result", {{"captureId", capture_id},
                                                              {"generationMs", 850},
                                                              {"result", snapshot.at("result")},
                                                              {"source", snapshot.at("source")}});
  // The model's task had no quiz, and the batch writes that as null. The single ignored region
  // becomes the count 1, and the source is the one the platform reported.
  EXPECT_EQ(batch.dump(),
            R"({"analysisSource":{"model":"vendor/model-1","provider":"openrouter"},"captureId":")" + capture_id +
                R"(","generationMs":850,"ignoredRegionCount":1,"noteTitle":"Maths","status":"ok","summary":"One sum.",)"
                R"("tasks":[{"quiz":null,"id":"t1","title":"Sum","kind":"math","question":"What is 2+2?",)"
                R"("answer":"Four."}]})");

  // 5. Saved into a session as the workspace keeps it.
  const json::Value task = batch.at("tasks").at(0);
  // The store starts with no sessions, so the session created below is the one at index 0.
  success("initialize_sessions_state",
          {{"state", {{"orderInitialized", true}, {"sessions", json::Value::array()}}}});
  // The captureSession lists run in parallel with one entry per capture, so each has a single
  // entry here. An entry of captureSessionQuestions is itself a list, as a capture can hold more
  // than one question.
  const json::Value session = {
      {"id", "s1"},
      {"title", batch.at("noteTitle")},
      {"text", task.at("answer")},
      {"updatedAt", "2026-01-01T00:00:00Z"},
      {"contextId", kProject},
      {"ownerUserId", user.id},
      {"cloudActionIds", json::Value::array({action.to_string()})},
      {"captureSessionStarts", json::Value::array({0})},
      {"captureSessionQuestions", json::Value::array({json::Value::array({task.at("question")})})},
      {"captureSessionKinds", json::Value::array({task.at("kind")})},
      {"captureSessionSources", json::Value::array({batch.at("analysisSource")})},
      {"captureSessionDurationsMs", json::Value::array({batch.at("generationMs")})},
  };
  const json::Value applied = success(
      "apply_sessions_mutations",
      {{"mutations", json::Value::array({json::Value{{"type", "createSession"}, {"session", session}}})}});
  ASSERT_TRUE(applied.is_object()) << applied.dump();
  // Taken from the reply to the mutation, so the checks see what the store kept and not what the
  // test sent.
  const json::Value saved = applied.at("sessions").at(0);
  EXPECT_EQ(saved.at("text"), "Four.");
  EXPECT_EQ(saved.at("captureSessionSources").at(0), batch.at("analysisSource"));
  EXPECT_EQ(saved.at("cloudActionIds").at(0), action.to_string());
  // On disk: the checkpoint and the journal record of the batch.
  const std::string on_disk =
      test_support::read_text(data.path() / "sessions.json") + test_support::read_text(data.path() / "sessions.journal");
  // The two files are searched as one text, so the check does not depend on which of them holds
  // the record. The model name stands for the source, and "Four." for the answer.
  EXPECT_NE(on_disk.find("vendor/model-1"), std::string::npos);
  EXPECT_NE(on_disk.find("Four."), std::string::npos);
}

TEST_F(CloudRoad, TheCommandsReadTheirArgumentsStrictly) {
  struct Case {
    const char* command;
    json::Value args;
    // Just the start is compared, since the text after the last colon is the parser's own wording.
    std::string error_start;
  };
  // The first four fail while arguments are read, and the error names the argument. In the second
  // both the time and the source are wrong, and the time is reported. The last leaves generationMs
  // out and still gets as far as the check of the source, so a time may be missing.
  const Case cases[] = {
      {"autopilot_cloud_result",
       {{"captureId", "c"}, {"result", kModelReply}, {"source", {{"model", "m"}, {"provider", "acme"}}}},
       "invalid args `source` for command `autopilot_cloud_result`: "},
      {"autopilot_cloud_result", {{"captureId", "c"}, {"generationMs", -1}, {"result", "x"}, {"source", "m"}},
       "invalid args `generationMs` for command `autopilot_cloud_result`: "},
      {"autopilot_cloud_input", {{"captureId", "c"}, {"projectId", kProject}},
       "invalid args `sessionHistory` for command `autopilot_cloud_input`: "},
      {"autopilot_regeneration_input", {{"projectId", kProject}, {"questions", "Why?"}, {"sessionHistory", json::Value::array()}},
       "invalid args `questions` for command `autopilot_regeneration_input`: "},
      // Read, then refused by the body.
      {"autopilot_cloud_input", {{"captureId", "c"}, {"projectId", "../x"}, {"sessionHistory", json::Value::array()}},
       "Invalid project identifier"},
      {"autopilot_cloud_input", {{"captureId", "c"}, {"projectId", kProject}, {"sessionHistory", json::Value::array()}},
       "CAPTURE_NOT_AVAILABLE"},
      {"autopilot_regeneration_input", {{"projectId", kProject}, {"questions", {" "}}, {"sessionHistory", json::Value::array()}},
       "INVALID_REGENERATION_QUESTIONS"},
      {"autopilot_cloud_result", {{"captureId", "c"}, {"result", kModelReply}, {"source", {{"model", " "}, {"provider", "groq"}}}},
       "INVALID_ACTION_SOURCE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Starts as true so that a reply that does not come fails the check below instead of passing
    // for a refusal.
    bool ok = true;
    const json::Value error = reply(c.command, c.args, &ok);
    EXPECT_FALSE(ok);
    // Stops here if the error is not a string, because reading it as one on the next line would
    // throw.
    ASSERT_TRUE(error.is_string()) << error.dump();
    EXPECT_TRUE(error.get<std::string>().starts_with(c.error_start)) << error.dump();
  }
  // A valid result with null time is accepted through the router too.
  const json::Value batch = success("autopilot_cloud_result", {{"captureId", "c"}, {"generationMs", nullptr},
                                                              {"result", kModelReply},
                                                              {"source", {{"model", "m"}, {"provider", "gemini"}}}});
  // The key is present with null, so a time that was not measured differs from a time of 0.
  EXPECT_EQ(batch.at("generationMs"), nullptr);
  // Compared as text, which fixes the key order and the lower-case provider name that the page
  // gets back.
  EXPECT_EQ(batch.at("analysisSource").dump(), R"({"model":"m","provider":"gemini"})");
}

}  // namespace
}  // namespace kestro::capture_answers
