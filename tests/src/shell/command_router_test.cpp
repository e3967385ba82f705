// The command router driven the way the framework drives it: pages of a fake desktop call
// commands by name, with JSON arguments or a raw body with headers, and read the one reply each
// call gets.
#include "src/shell/command_router.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/task.h"
#include "base/async/time.h"
#include "framework/addons/dialog.h"
#include "framework/app.h"
#include "framework/ipc/grants.h"
#include "src/appconfig/app_config.h"
#include "src/names/version.h"
#include "src/shell/shell.h"
#include "src/settings/settings_storage.h"
#include "tests/framework/addons/fake_addons.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/support/eventually.h"

namespace kestro::app {
namespace {

using framework::HttpResponse;
using framework::fake::FakeDesktop;
using framework::fake::FakeWindow;
using framework::fake::PageLogEntry;
using framework::fake::pump;

// A well-formed UUID: cases that pass it get through argument decoding and reach the command's
// body, while a malformed owner is refused before that.
constexpr const char* kOwner = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// An application on the fake desktop whose commands go to a router over `commands`, or, made with
// no commands, to the program's router: a shell whose files live in a private data directory.
class RouterHarness {
 public:
  // The runtime is built first because the router takes a reference to it; the member order below
  // guarantees this. A shell is still made in build(), but calls go to this router instead of the
  // shell's own.
  explicit RouterHarness(std::span<const Command> commands)
      : runtime_(std::make_unique<async::Runtime>(options())),
        own_router_(std::make_unique<CommandRouter>(commands, *runtime_)) {
    build(own_router_.get());
  }
  // The program's router, in the configuration `configuration`.
  explicit RouterHarness(appconfig::BuildConfiguration configuration = appconfig::build_configuration())
      : runtime_(std::make_unique<async::Runtime>(options())) {
    build(nullptr, configuration);
  }

 private:
  // Puts the application together in dependency order: data directory, shell, router choice,
  // grants, framework application, then the window "main". A null router means the shell's own,
  // which can be picked only once the shell exists.
  void build(const CommandRouter* router,
             appconfig::BuildConfiguration configuration = appconfig::build_configuration()) {
    framework::AppConfig config;
    config.product_name = "Kestro";
    config.version = std::string(names::kVersion);
    config.identifier = "app.kestro.test";
    // Commands that store files (settings) write under a private data directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-router-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the mutable string. If it fails,
    // data_home_ stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) data_home_ = pattern;
    // Data and cache both lie under data_home_, so one remove_all clears them. Tests find
    // settings.json and sessions.json in the folder named after the identifier.
    shell_ = std::make_shared<Shell>(
        host::AppPaths{config.identifier, data_home_ / config.identifier, data_home_ / "cache" / config.identifier},
        *runtime_, false, configuration);
    router_ = router != nullptr ? router : &shell_->router();
    auto grants = std::make_shared<framework::GrantTable>();
    // Allows the window "main" to subscribe to events, which listen() does by calling this very
    // command.
    grants->grant("plugin:event|listen", {{"main"}, std::nullopt});
    config.authority = grants;
    // The invoke handler captures this harness and looks at router_ on each call, so router_ is
    // set before this point and must stay valid for as long as pages can call.
    auto built = framework::AppBuilder(config)
                     .backend(framework::fake::make_fake_backend(desktop_))
                     .manage(shell_)
                     .manage(shell_->settings)
                     .manage<framework::autostart::LaunchAtLogin>(launch_at_login_)
                     .plugin(std::make_unique<framework::dialog::Plugin>(dialogs_))
                     .invoke_handler([this](framework::Invocation& call) { return router_->route(call); })
                     .build();
    EXPECT_TRUE(built.ok());
    app_ = *built;
    // The shell is attached before the window exists, so no page can call a command while the
    // shell is still without its application.
    shell_->attach(*app_);
    framework::WindowConfig main;
    main.label = "main";
    EXPECT_TRUE(app_->create_window(main).ok());
  }

 public:
  ~RouterHarness() {
    // As at exit: the router's tasks end before the runtime goes.
    shell_->stop();
    // A router made from a test table does not belong to the shell, so it is closed separately,
    // and before the runtime its tasks run on is destroyed.
    if (own_router_) own_router_->close(std::chrono::seconds(10));
    // The runtime goes before the application, with a pump after each, so that the main loop can
    // run what either teardown left queued.
    runtime_.reset();
    pump();
    app_.reset();
    pump();
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    if (!data_home_.empty()) std::filesystem::remove_all(data_home_, ignored);
  }

  const std::filesystem::path& data_directory() const { return data_home_; }

  // Subscribes the page to `event`; the payloads delivered so far come from events().
  void listen(std::string_view event, std::uint64_t handler) {
    // Waits for the subscription to be answered, so events raised by later calls are seen. That
    // answer stays in the page's response list, which matters to a test that counts responses from
    // zero.
    reply("plugin:event|listen", json::Value{{"event", event}, {"handler", handler}});
  }
  // Reads the page's log from its beginning each time, so payloads add up over a test: after one
  // save and one reset, "settings-changed" has two.
  std::vector<json::Value> events(std::string_view event) {
    pump();
    std::vector<json::Value> payloads;
    for (const PageLogEntry& entry : page().page_log()) {
      // Log entries without a message, such as command responses, are passed over. The defaults in
      // value() let messages of other shapes fail the comparison instead of throwing.
      if (entry.message && entry.message->value("kind", "") == "event" &&
          entry.message->value("event", "") == event) {
        payloads.push_back(entry.message->at("payload"));
      }
    }
    return payloads;
  }

  FakeWindow& page() { return *desktop_->window("main"); }
  const CommandRouter& router() const { return *router_; }
  Shell& shell() { return *shell_; }
  framework::fake::FakeLaunchAtLogin& launch_at_login() { return *launch_at_login_; }
  framework::fake::RecordingDialogs& dialogs() { return *dialogs_; }
  // Exit: the router's running tasks are cancelled and waited for.
  bool close_router() { return router_->close(std::chrono::seconds(10)); }
  // Waits (bounded) until the runtime has reported `count` failed tasks.
  std::vector<std::string> task_failures(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The failure callback appends under the same mutex. The scope ends before the sleep,
        // since holding the lock while sleeping would keep out the entry being waited for.
        std::lock_guard lock(failures_->mutex);
        // The returned copy is made while the lock is still held. After ten seconds it may hold
        // fewer than `count` texts, so the caller has to check the size.
        if (failures_->texts.size() >= count || std::chrono::steady_clock::now() > deadline) return failures_->texts;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void call(std::string_view command, const json::Value& args) { page().send_ipc(FakeWindow::call(command, args)); }

  // Waits (bounded) until the page has `count` responses.
  std::vector<HttpResponse> responses(std::size_t count) {
    // Each round pumps the main loop, because that is what delivers responses to the page;
    // sleeping alone would bring none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      pump();
      auto got = page().responses();
      // The list may be longer than `count`, or shorter once the ten seconds are over. Check its
      // size before indexing it.
      if (got.size() >= count || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The reply to one call.
  json::Value reply(std::string_view command, const json::Value& args) {
    // The size before the call is the index of the new response: with three already there, it
    // waits for a fourth and reads index 3. This holds only if no earlier call is still
    // unanswered, since a late answer could take that place.
    const std::size_t before = page().responses().size();
    call(command, args);
    auto got = responses(before + 1);
    EXPECT_EQ(got.size(), before + 1);
    // On a timeout the failed expectation is already recorded, and a null value is returned so
    // that nothing reads past the end of the list.
    return got.size() > before ? json::Value::parse(got[before].body) : json::Value();
  }

 private:
  // Shared by the harness and the runtime's failure callback. The mutex guards the texts, which
  // task failures add to while the test thread reads them.
  struct Failures {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  async::RuntimeOptions options() {
    async::RuntimeOptions options;
    options.async_threads = 2;
    // The callback holds its own shared_ptr and not the harness pointer, so a failure reported
    // while the runtime shuts down still has somewhere to go.
    options.on_task_failure = [failures = failures_](const std::string& what) {
      std::lock_guard lock(failures->mutex);
      failures->texts.push_back(what);
    };
    return options;
  }

  // Must be declared before runtime_: options() copies this pointer while runtime_ is being
  // initialised, and a later member would not be constructed yet.
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::unique_ptr<async::Runtime> runtime_;
  std::unique_ptr<CommandRouter> own_router_;
  const CommandRouter* router_ = nullptr;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<framework::fake::RecordingDialogs> dialogs_ = std::make_shared<framework::fake::RecordingDialogs>();
  std::filesystem::path data_home_;
  std::shared_ptr<framework::fake::FakeLaunchAtLogin> launch_at_login_ =
      std::make_shared<framework::fake::FakeLaunchAtLogin>();
};

// The program's commands, as the shell puts them together.
std::shared_ptr<Shell> program_shell(async::Runtime& runtime) {
  // The paths do not need to exist because the tests that use this shell inspect its command table
  // and its lookup without running a command.
  return std::make_shared<Shell>(host::AppPaths{"app.kestro.test", "/nonexistent/data", "/nonexistent/cache"}, runtime);
}

TEST(CommandTable, EveryCommandIsListedOnceAndRunsOneWay) {
  async::Runtime runtime(async::RuntimeOptions{.async_threads = 1});
  auto shell = program_shell(runtime);
  std::set<std::string> seen;
  for (const Command& command : shell->commands()) {
    const std::string name(command.name);
    SCOPED_TRACE(name);
    // insert reports false for a name already in the set, which is how a duplicate command shows
    // up.
    EXPECT_TRUE(seen.insert(name).second);
    EXPECT_FALSE(name.empty());
    // npos means that no character lies outside lower-case letters and the underscore. An empty
    // name would pass this as well, so emptiness is checked on its own.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    const bool main = command.runs == Runs::kMainThread;
    // Exactly one of the two callables must be set, and it has to be the one that `runs` selects:
    // run_now for the main thread, run_task otherwise.
    EXPECT_EQ(static_cast<bool>(command.run_now), main);
    EXPECT_EQ(static_cast<bool>(command.run_task), !main);
  }
  // An empty table would pass the loop without a single check.
  EXPECT_FALSE(seen.empty());
}

TEST(CommandRouterLookup, IsExactAndCaseSensitive) {
  async::Runtime runtime(async::RuntimeOptions{.async_threads = 1});
  auto shell = program_shell(runtime);
  const CommandRouter& router = shell->router();
  for (const Command& command : shell->commands()) {
    // Compares addresses, so the lookup must return the table's own entry and not a copy or
    // another command with a similar name.
    EXPECT_EQ(router.find(command.name), &command) << command.name;
  }
  // Each text differs from a real name in one way: letter case, a space at either end, one letter
  // missing, one letter added, or nothing at all.
  for (const char* near_miss : {"Load_settings_state", "load_settings_state ", " load_settings_state",
                                "load_settings_stat", "load_settings_statex", "LOAD_SETTINGS_STATE", ""}) {
    EXPECT_EQ(router.find(near_miss), nullptr) << "'" << near_miss << "'";
  }
}

TEST(CommandRouter, NearMissesGetTheFrameworksNotFoundError) {
  RouterHarness harness;
  // The error repeats the name exactly as sent, so the row with a trailing space expects two
  // spaces before "not found".
  for (const char* name : {"Load_settings_state", "load_settings_state ", "voice_Status"}) {
    EXPECT_EQ(harness.reply(name, json::Value::object()), "command " + std::string(name) + " not found");
  }
}

TEST(CommandRouter, EveryCommandIsAnsweredExactlyOnceWithAValueOrAnError) {
  RouterHarness harness;
  // Called without arguments each command answers: a value, or an error text (a parameter it
  // misses, a subsystem this build does not have, a header an upload lacks, ...). A command whose
  // body cannot even start would leave its call unanswered; one that answered twice would show as a
  // second response.
  const std::size_t count = harness.shell().commands().size();
  // All calls go out before the first answer is awaited. Tasks may finish in another order than
  // the table's, so the checks below look at the number and shape of the responses and do not
  // match them to commands.
  for (const Command& command : harness.shell().commands()) harness.call(command.name, json::Value::object());
  auto responses = harness.responses(count);
  pump();
  ASSERT_EQ(harness.page().responses().size(), count);
  for (const HttpResponse& response : responses) {
    if (response.status == 200) continue;
    EXPECT_EQ(response.status, 400);
    const json::Value error = json::Value::parse(response.body);
    ASSERT_TRUE(error.is_string()) << response.body;
    EXPECT_FALSE(error.get<std::string>().empty());
    // A "not found" text would mean that a name in the table did not reach its command, so it does
    // not count as an answer here.
    EXPECT_EQ(error.get<std::string>().find("not found"), std::string::npos) << error.get<std::string>();
  }
}

TEST(CommandRouter, SettingsCommandsStoreTheDocumentAndTellThePages) {
  RouterHarness harness;
  harness.listen("settings-changed", 1);
  harness.listen("settings-reset", 2);

  // The first load finds no file and creates settings.json, but this is not a revision: the reply
  // says 0 and the first save gives 1.
  const json::Value loaded = harness.reply("load_settings_state", json::Value::object());
  ASSERT_TRUE(loaded.is_object()) << loaded.dump();
  EXPECT_EQ(loaded.at("revision"), 0);
  const auto file = harness.data_directory() / "app.kestro.test" / "settings.json";
  EXPECT_TRUE(std::filesystem::exists(file));

  // The patch names a single field, while the reply is the whole document with its new revision.
  // The event carries exactly the same value as the reply.
  const json::Value saved = harness.reply(
      "save_settings_state", json::Value{{"patch", {{"application", {{"theme", "dark"}}}}}});
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  EXPECT_EQ(saved.at("revision"), 1);
  EXPECT_EQ(saved.at("application").at("theme"), "dark");
  ASSERT_EQ(harness.events("settings-changed").size(), 1u);
  EXPECT_EQ(harness.events("settings-changed")[0], saved);

  // An unknown section is refused before anything is stored: no event is added, and the reset that
  // follows gets revision 2, not 3.
  EXPECT_EQ(harness.reply("save_settings_state", json::Value{{"patch", {{"nowhere", {{"theme", "dark"}}}}}}),
            "Unknown settings section");
  EXPECT_EQ(harness.events("settings-changed").size(), 1u);

  const json::Value reset = harness.reply("reset_settings_state", json::Value::object());
  ASSERT_TRUE(reset.is_object()) << reset.dump();
  EXPECT_EQ(reset.at("revision"), 2);
  // A reset raises both events, so "settings-reset" is seen once and "settings-changed" goes from
  // one to two.
  EXPECT_EQ(harness.events("settings-reset").size(), 1u);
  EXPECT_EQ(harness.events("settings-changed").size(), 2u);
}

TEST(CommandRouter, SessionCommandsInitialiseAndSelectAndTellThePages) {
  RouterHarness harness;
  harness.listen("sessions-changed", 1);
  harness.listen("sessions-selected", 2);
  const auto folder = harness.data_directory() / "app.kestro.test";

  EXPECT_EQ(harness.reply("select_active_session", json::Value{{"sessionId", "s1"}}), "Unknown session");
  // The wrong type is found while decoding, so the body never runs and no sessions.json appears.
  // The error names the field inside the parameter, then what was expected.
  EXPECT_EQ(harness.reply("initialize_sessions_state", json::Value{{"state", {{"sessions", 5}}}}),
            "invalid args `state` for command `initialize_sessions_state`: sessions: invalid type: integer `5`, "
            "expected a sequence");
  EXPECT_FALSE(std::filesystem::exists(folder / "sessions.json"));

  // This session has no createdAt, so the stored one takes its updatedAt value, as checked below.
  const json::Value session = {{"id", "s1"}, {"title", "T"}, {"text", "x"}, {"updatedAt", "2024-03-01T12:00:00Z"}};
  const json::Value state = {{"activeSessionId", "s1"}, {"orderInitialized", true},
                             {"sessions", json::Value::array({session})}, {"journalGeneration", "ignored"}};
  const json::Value initialized = harness.reply("initialize_sessions_state", json::Value{{"state", state}});
  ASSERT_TRUE(initialized.is_object()) << initialized.dump();
  // The reply is the state as normalised, not as sent: a backfill version is filled in and the
  // journalGeneration that was passed is dropped.
  EXPECT_EQ(initialized.at("analysisBackfillVersion"), 1);
  EXPECT_FALSE(initialized.contains("journalGeneration"));
  EXPECT_EQ(initialized.at("sessions").at(0).at("createdAt"), "2024-03-01T12:00:00Z");
  ASSERT_EQ(harness.events("sessions-changed").size(), 1u);
  EXPECT_EQ(harness.events("sessions-changed")[0], initialized);
  EXPECT_TRUE(std::filesystem::exists(folder / "sessions.json"));

  // A null reply is this command's success; the chosen id travels in the event. The unknown "s2"
  // that follows gets an error text instead.
  EXPECT_EQ(harness.reply("select_active_session", json::Value{{"sessionId", "s1"}}), nullptr);
  ASSERT_EQ(harness.events("sessions-selected").size(), 1u);
  EXPECT_EQ(harness.events("sessions-selected")[0], "s1");
  EXPECT_EQ(harness.reply("select_active_session", json::Value{{"sessionId", "s2"}}), "Unknown session");

  // A batch from the main window: the echo names the window as the writer of what it created.
  harness.listen("sessions-mutated", 3);
  // One capture start is given, so the stored session gains one entry in captureSessionRevisions,
  // and that entry names the writer.
  const json::Value created = {{"id", "s2"}, {"title", "T2"}, {"text", "y"}, {"updatedAt", "2024-03-02T12:00:00Z"},
                               {"captureSessionStarts", json::Value::array({0})}};
  const json::Value batch = json::Value::array(
      {json::Value{{"sessionId", "s1"}, {"type", "renameSession"}, {"title", "Renamed"}, {"updatedAt", "u"}},
       json::Value{{"type", "createSession"}, {"session", created}}});
  const json::Value applied = harness.reply("apply_sessions_mutations", json::Value{{"mutations", batch}});
  ASSERT_TRUE(applied.is_object()) << applied.dump();
  // The created session becomes the active one and is placed first, which moves the renamed "s1"
  // to index 1.
  EXPECT_EQ(applied.at("activeSessionId"), "s2");
  EXPECT_EQ(applied.at("sessions").at(1).at("title"), "Renamed");
  ASSERT_EQ(harness.events("sessions-mutated").size(), 1u);
  const json::Value echo = harness.events("sessions-mutated")[0];
  // Compared as text, so key order counts: the echo puts "type" before "sessionId", although the
  // batch sent them the other way round.
  EXPECT_EQ(echo.at(0).dump(), R"({"type":"renameSession","sessionId":"s1","title":"Renamed","updatedAt":"u"})");
  // The echo holds the session as stored, with its writer and revision 1 added, and so equals the
  // reply's first session and not the one that was sent.
  EXPECT_EQ(echo.at(1).at("session"), applied.at("sessions").at(0));
  EXPECT_EQ(echo.at(1).at("session").at("captureSessionRevisions").at(0).at("writer"), "main");
  EXPECT_EQ(echo.at(1).at("session").at("revision"), 1);
  // The same call was refused before the batch; it succeeds now because the batch created "s2".
  EXPECT_EQ(harness.reply("select_active_session", json::Value{{"sessionId", "s2"}}), nullptr);
}

// One call and the reply it must get. The reply may be a value or an error text; the comparison
// looks at the body alone and not at the response status.
struct ArgumentCase {
  const char* command;
  json::Value args;
  json::Value reply;
};

// An answer as large as a platform stream carries: the page hands the cloud's result back whole to
// be read, and saves the session that holds it, through calls of that size.
TEST(CommandRouter, ASixMegabyteAnswerIsReadAndSaved) {
  RouterHarness harness;
  // The text has a distinct start and end around six million letters, so an answer cut short loses
  // " The end." and fails the checks.
  const std::string answer = "The essay. " + std::string(6'000'000, 'e') + " The end.";
  const json::Value model = {{"status", "ok"}, {"summary", "An essay."}, {"noteTitle", "Essay"},
                             {"tasks", json::Value::array({json::Value{{"id", "t1"}, {"title", "Essay"}, {"kind", "writing"},
                                                                       {"question", "Write the essay."},
                                                                       {"answer", answer}}})}};
  // `result` is a string that itself contains JSON, so the answer is escaped twice on its way in
  // and must still come out equal to the original.
  const json::Value batch =
      harness.reply("autopilot_cloud_result", {{"captureId", "c1"}, {"generationMs", 5}, {"result", json::write_compact(model)},
                                              {"source", {{"model", "m"}, {"provider", "groq"}}}});
  // A failure prints the first 200 characters, not six megabytes.
  ASSERT_TRUE(batch.is_object()) << batch.dump().substr(0, 200);
  EXPECT_EQ(batch.at("tasks").at(0).at("answer"), answer);

  // Mutations are refused until sessions have been initialised, so an empty list is stored first.
  const json::Value empty = {{"sessions", json::Value::array()}};
  ASSERT_TRUE(harness.reply("initialize_sessions_state", json::Value{{"state", empty}}).is_object());
  const json::Value session = {{"id", "s1"}, {"title", "Essay"}, {"text", "**Write the essay.**\n\n" + answer},
                               {"updatedAt", "2024-03-01T12:00:00Z"}, {"captureSessionStarts", json::Value::array({0})}};
  const json::Value mutations = json::Value::array({json::Value{{"type", "createSession"}, {"session", session}}});
  const json::Value saved = harness.reply("apply_sessions_mutations", json::Value{{"mutations", mutations}});
  ASSERT_TRUE(saved.is_object()) << saved.dump().substr(0, 200);
  EXPECT_EQ(saved.at("sessions").at(0).at("text"), session.at("text"));
  // Reads the file itself, because the reply alone would not show that the end of the text reached
  // the disk.
  std::ifstream file(harness.data_directory() / "app.kestro.test" / "sessions.json", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find(" The end."), std::string::npos);
}

TEST(CommandRouter, DecodesArgumentsInDeclaredOrderWithTheirRules) {
  const json::Value routing = {{"group", "capture"}, {"profileId", "fast"}};
  // Takes `base` by value, so each row gets its own copy with one key added. `routing` itself
  // stays without a revision, which the missing-key row relies on.
  auto with = [](json::Value base, const char* key, json::Value value) {
    base[key] = std::move(value);
    return base;
  };
  const std::string revision_error = "invalid args `revision` for command `ai_routing_save`: ";
  // A reply starting with "invalid args" means that decoding stopped before the body;
  // PLATFORM_NOT_CONFIGURED means that the parameters were accepted and the body ran. Range rows
  // sit just past the limit: 256 for a u8, whose largest value is 255, and 4294967296 for a u32,
  // whose largest is 4294967295.
  const ArgumentCase cases[] = {
      // Unsigned numbers keep their range: negative, fractional and too large values are refused.
      // Decoded, the body runs: this shell has no platform store.
      {"ai_routing_save", with(routing, "revision", 7), "PLATFORM_NOT_CONFIGURED"},
      {"ai_routing_save", with(routing, "revision", -1), revision_error + "invalid value: integer `-1`, expected u64"},
      {"ai_routing_save", with(routing, "revision", 1.5), revision_error + "invalid type: floating point `1.5`, expected u64"},
      {"ai_routing_save", with(routing, "revision", "7"), revision_error + "invalid type: string, expected u64"},
      {"ai_routing_save", routing, revision_error + "missing required key"},
      {"onboarding_navigate", {{"step", 256}, {"deferred", false}},
       "invalid args `step` for command `onboarding_navigate`: invalid value: integer `256`, expected u8"},
      {"fade_workspace_window", {{"visible", true}, {"durationMs", 4294967296}},
       "invalid args `durationMs` for command `fade_workspace_window`: invalid value: integer `4294967296`, expected u32"},
      // The first parameter in declared order that fails is the one named.
      {"ai_routing_save", {{"revision", -1}}, "invalid args `group` for command `ai_routing_save`: missing required key"},
      {"ai_routing_save", {{"group", "capture"}, {"revision", -1}},
       "invalid args `profileId` for command `ai_routing_save`: missing required key"},
      // Wrong types, and null for a required value.
      {"set_launch_at_login", {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: string, expected a boolean"},
      {"select_active_session", {{"sessionId", nullptr}},
       "invalid args `sessionId` for command `select_active_session`: invalid type: null, expected a string"},
      {"project_context_set_job", {{"projectId", "p"}, {"job", nullptr}},
       "invalid args `job` for command `project_context_set_job`: invalid type: null, expected struct JobContext"},
      {"project_context_discard", {{"projectIds", {"a", 2}}},
       "invalid args `projectIds` for command `project_context_discard`: [1]: invalid type: integer `2`, expected a string"},
      {"account_deletion_code", {{"owner", "not-a-uuid"}},
       "invalid args `owner` for command `account_deletion_code`: UUID parsing failed: invalid UUID length: 10"},
      // Decoded, the body runs: the harness has made no platform store.
      {"account_deletion_code", {{"owner", kOwner}}, "PLATFORM_NOT_CONFIGURED"},
      // Optional parameters may be left out or null; when present they must still read.
      // Decoded, the start runs: its first step, the account, finds no platform configuration.
      {"voice_start", {{"projectId", "p"}, {"sessionHistory", json::Value::array()}}, "PLATFORM_NOT_CONFIGURED"},
      {"voice_start", {{"projectId", "p"}, {"sessionHistory", json::Value::array()}, {"owner", nullptr}, {"demoScenarioId", nullptr}},
       "PLATFORM_NOT_CONFIGURED"},
      {"voice_start", {{"projectId", "p"}, {"sessionHistory", json::Value::array()}, {"owner", 5}},
       "invalid args `owner` for command `voice_start`: invalid type: integer `5`, expected a UUID string"},
      {"account_open_billing", {{"owner", kOwner}, {"action", "monthly"}, {"expectedTotal", nullptr}},
       "PLATFORM_NOT_CONFIGURED"},
      {"account_open_billing", {{"owner", kOwner}, {"action", {{"portal", nullptr}}}}, "PLATFORM_NOT_CONFIGURED"},
      {"account_open_billing", {{"owner", kOwner}, {"action", "upgrade"}},
       "invalid args `action` for command `account_open_billing`: unknown variant, expected one of `monthly`, "
       "`three_day`, `weekly`, `pass`, `portal`, `inspect`, `offer`, `restore`, `acknowledge`, `change_monthly`, "
       "`cancel_change`, `cancel_subscription`, `resume_subscription`"},
      {"account_open_billing", {{"owner", kOwner}, {"action", "monthly"}, {"expectedTotal", -5}},
       "invalid args `expectedTotal` for command `account_open_billing`: invalid value: integer `-5`, expected u32"},
      // The time may be left out; the body reads the reply first.
      {"autopilot_cloud_result", {{"captureId", "c"}, {"result", "{}"}, {"source", {{"model", ""}, {"provider", "groq"}}}},
       "INVALID_AI_RESULT"},
      {"autopilot_cloud_result", {{"captureId", "c"}, {"result", "{}"}, {"source", "cloud"}},
       "invalid args `source` for command `autopilot_cloud_result`: invalid type: string, expected struct AnalysisSource"},
      {"autopilot_cloud_result", {{"captureId", "c"}, {"generationMs", 0.5}, {"result", "{}"}, {"source", "cloud"}},
       "invalid args `generationMs` for command `autopilot_cloud_result`: invalid type: floating point `0.5`, expected u64"},
      // A capture reads its mode and window, then checks the account: here there is no platform store.
      {"autopilot_capture_content", {{"captureMode", "selection"}, {"captureWindow", "main"}}, "PLATFORM_NOT_CONFIGURED"},
      {"autopilot_capture_content", {{"captureMode", "region"}, {"captureWindow", "main"}},
       "invalid args `captureMode` for command `autopilot_capture_content`: unknown variant, expected one of "
       "`selection`, `screen`, `screenInstant`"},
      {"autopilot_capture_content", {{"captureMode", "screen"}, {"captureWindow", "settings"}},
       "invalid args `captureWindow` for command `autopilot_capture_content`: unknown variant, expected `main`"},
      {"context_preset_duplicate", {{"presetId", "x"}}, "Invalid context preset identifier"},
      {"context_preset_duplicate", {{"presetId", "x"}, {"sourceContextId", 5}},
       "invalid args `sourceContextId` for command `context_preset_duplicate`: invalid type: integer `5`, expected a string"},
      // A null optional reaches the body, which here has no platform store (setup has not run).
      {"account_send_otp", {{"email", "a@b.c"}, {"locale", nullptr}}, "PLATFORM_NOT_CONFIGURED"},
      {"apply_sessions_mutations", {{"mutations", json::Value::array()}}, "Sessions storage is not initialized"},
      {"apply_sessions_mutations", json::Value::object(),
       "invalid args `mutations` for command `apply_sessions_mutations`: missing required key"},
      // Channels are references, not values.
      {"download_update", {{"onEvent", 3}},
       "invalid args `onEvent` for command `download_update`: invalid type: expected a channel"},
      // A decoded channel reaches the body: without an update address there is nothing to download.
      {"download_update", {{"onEvent", {{"__kestroChannel", 3}}}}, "there is no pending update"},
      // Commands without arguments ignore whatever is sent.
      {"debug_backend_status", {{"anything", 1}}, nullptr},
      {"get_workspace_focus_mode", {{"active", "x"}}, false},
      {"app_status", {{"x", nullptr}},
       {{"platform", "linux"}, {"contentProtected", false}, {"focusable", true}, {"windowsBackdrop", false},
        {"captureShowsBlankWindow", false}}},
      // The debug commands check their argument, then refuse.
      {"debug_backend_switch", {{"backend", "local"}}, "Backend switching is only available in debug builds"},
      {"debug_backend_switch", {{"backend", "staging"}},
       "invalid args `backend` for command `debug_backend_switch`: unknown variant, expected `production` or `local`"},
      {"debug_account_set_tier", {{"tier", "pro"}}, "DEBUG_DISABLED"},
      {"debug_account_set_tier", {{"tier", "gold"}},
       "invalid args `tier` for command `debug_account_set_tier`: unknown variant, expected one of `default`, `free`, `pro`"},
  };
  // One harness serves all rows, so no row may change what a later one expects. A row that
  // initialised sessions, for example, would alter the "Sessions storage is not initialized" reply
  // of a row after it.
  RouterHarness harness;
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(harness.reply(c.command, c.args), c.reply);
  }
}

TEST(CommandRouter, TheCaptureCommandsReachTheFeaturesStateAndSignOutCancelsItsAnalysis) {
  RouterHarness harness;
  Shell& shell = harness.shell();
  // Opening an output file does not create its folders, so the data directory has to be there
  // before the profile is written.
  std::filesystem::create_directories(shell.paths().data_directory);
  std::ofstream(shell.paths().data_directory / "autopilot-profile.json") << R"({"model":"other","mode":"quiz"})";
  // Of the stored profile the mode "quiz" comes back, while the model "other" does not: the reply
  // names a different model. The comparison is on compact text, so key order is fixed as well.
  EXPECT_EQ(json::write_compact(harness.reply("autopilot_status", json::Value::object())),
            R"({"cloudConfigured":true,"apiKeyConfigured":false,"customInstructions":"","materials":[],"mode":"quiz",)"
            R"("answerStyle":"auto","model":"qwen/qwen3.6-27b","profileConfigured":true,"sessionReady":false,)"
            R"("supportedOutputLanguages":null,"thinkingLevel":"minimal"})");

  EXPECT_EQ(harness.reply("autopilot_cancel_analysis", json::Value::object()), false);
  // This is the store's own record of the running analysis. Registering on it directly lets the
  // command find an analysis without a real capture being made.
  const auto& running = shell.capture_answers_component->store()->running_analysis();
  auto analysis = capture_answers::RunningAnalysis::register_analysis(running, "capture-1");
  EXPECT_EQ(harness.reply("autopilot_cancel_analysis", json::Value::object()), true);
  // Cancelling shows as a change on the signal that the registered analysis holds; the test sees
  // no other effect on it.
  EXPECT_TRUE(analysis.signal().has_changed());
  // Sign-out and account deletion cancel through the account work host.
  auto next = capture_answers::RunningAnalysis::register_analysis(running, "capture-2");
  EXPECT_TRUE(shell.platform().account_work->cancel_capture_analysis());
  EXPECT_TRUE(next.signal().has_changed());
  // Both registrations are still in scope here, yet there is nothing left to cancel, so a
  // cancelled analysis no longer counts as running.
  EXPECT_EQ(harness.reply("autopilot_cancel_analysis", json::Value::object()), false);
}

// The configuration the program hands in reaches the commands: a debug build answers the debug
// pane's status and opens the own-key engine (here it stops at the missing platform store), a
// release build answers null and refuses.
TEST(CommandRouter, TheBuildConfigurationDecidesTheDebugPaneAndTheOwnKeyEngine) {
  struct Case {
    appconfig::BuildConfiguration configuration;
    json::Value status;
    json::Value key;
  };
  const json::Value production = {{"selected", "production"}, {"local_available", false}, {"local_active", false}};
  for (const Case& c : {Case{appconfig::BuildConfiguration::release(), nullptr, "BYOK_DEBUG_ONLY"},
                        Case{appconfig::BuildConfiguration::debug(), production, "PLATFORM_NOT_CONFIGURED"}}) {
    SCOPED_TRACE(c.status.dump());
    // The configuration is fixed when the shell is built, so each case needs a harness of its own.
    RouterHarness harness(c.configuration);
    // Compared as text, so key order matters and the release build's answer must be exactly null.
    EXPECT_EQ(json::write_compact(harness.reply("debug_backend_status", json::Value::object())), c.status.dump());
    EXPECT_EQ(harness.reply("byok_save_api_key", {{"provider", "groq"}, {"apiKey", "gsk_1"}}), c.key);
    // The build configuration does not affect this field: it is true in both cases.
    EXPECT_EQ(harness.reply("autopilot_status", json::Value::object()).at("cloudConfigured"), true);
  }
}

TEST(CommandRouter, LaunchAtLoginRepliesTheStateInForceOrTheAddOnsError) {
  RouterHarness harness;
  EXPECT_EQ(harness.reply("get_launch_at_login", json::Value::object()), false);
  EXPECT_EQ(harness.reply("set_launch_at_login", {{"enabled", true}}), true);
  EXPECT_EQ(harness.reply("set_launch_at_login", {{"enabled", true}}), true);
  // Enabling twice changes the add-on once. The second call finds the state already in force and
  // simply replies with it.
  EXPECT_EQ(harness.launch_at_login().changes, 1);
  EXPECT_EQ(harness.reply("get_launch_at_login", json::Value::object()), true);
  // From here on the fake fails, and both commands must pass its text to the page in place of a
  // boolean.
  harness.launch_at_login().error = "the autostart folder is not writable";
  EXPECT_EQ(harness.reply("set_launch_at_login", {{"enabled", false}}), "the autostart folder is not writable");
  EXPECT_EQ(harness.reply("get_launch_at_login", json::Value::object()), "the autostart folder is not writable");
}

TEST(CommandRouter, AJsonParameterOfARawBodyCallNamesTheBytesPayload) {
  RouterHarness harness;
  // A raw body has no JSON object in which to look up `enabled`, so the parameter is refused
  // without the bytes being read as JSON.
  harness.page().send_ipc(FakeWindow::raw_call("set_launch_at_login", "bytes", {}));
  EXPECT_EQ(json::Value::parse(harness.responses(1).at(0).body),
            "invalid args `enabled` for command `set_launch_at_login`: expected a value for the key, found a bytes payload");
}

TEST(CommandRouter, RawBodyUploadsNeedTheirHeaders) {
  struct Case {
    const char* command;
    framework::Headers headers;
    std::string reply;
  };
  // With both headers missing, the identifier is the one named. Header names match in any letter
  // case, as the row with "X-Project-Id" shows, and each command accepts only its own identifier
  // header.
  const Case cases[] = {
      {"project_context_add_material", {{"x-file-name", "cv.pdf"}}, "Missing project identifier"},
      {"project_context_add_material", {{"x-project-id", "p1"}}, "Missing document file name"},
      {"project_context_add_material", {}, "Missing project identifier"},
      // The other command's target header does not count.
      {"project_context_add_material", {{"x-preset-id", "s1"}, {"x-file-name", "cv.pdf"}}, "Missing project identifier"},
      // With both headers the document is prepared first: this one has no text.
      {"project_context_add_material", {{"X-Project-Id", "p1"}, {"X-File-Name", "cv.pdf"}}, "DOCUMENT_PDF_NO_TEXT"},
      {"context_preset_add_material", {{"x-file-name", "cv.pdf"}}, "Missing context preset identifier"},
      {"context_preset_add_material", {{"x-preset-id", "s1"}}, "Missing document file name"},
      {"context_preset_add_material", {{"x-project-id", "p1"}, {"x-file-name", "cv.pdf"}},
       "Missing context preset identifier"},
      {"context_preset_add_material", {{"x-preset-id", "s1"}, {"x-file-name", "cv.pdf"}}, "DOCUMENT_PDF_NO_TEXT"},
  };
  RouterHarness harness;
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " #" + std::to_string(count));
    // All rows send the same body, which starts like a PDF but has no text. Rows with a header
    // missing fail before that is noticed; complete ones get as far as DOCUMENT_PDF_NO_TEXT.
    harness.page().send_ipc(FakeWindow::raw_call(c.command, "%PDF-1.7 document", c.headers));
    // The page keeps all its responses, so call number n waits for n of them and the newest is the
    // last. Waiting for each one in turn keeps answers matched to their rows.
    auto responses = harness.responses(++count);
    ASSERT_EQ(responses.size(), count);
    EXPECT_EQ(json::Value::parse(responses.back().body), c.reply);
  }
}

TEST(CommandRouter, PickedContextFilesComeThroughTheDialogsAndReadAsRawBytes) {
  RouterHarness harness;
  const std::filesystem::path file = harness.data_directory() / "cv.txt";
  {
    // The inner scope closes the stream, so all four bytes are on disk before the file is picked.
    std::ofstream out(file, std::ios::binary);
    // The length is given because the literal starts with a zero byte; without it the string would
    // end there and be empty.
    out << std::string("\x00\xFFok", 4);
  }
  // Sent with call() and not reply(), because the command cannot answer until the test has
  // answered its file dialog.
  harness.call("context_files_pick", {{"extensions", {"pdf", "txt"}}});
  // The dialog request comes some time after the call, so it is awaited before the recorded pick
  // is read.
  ASSERT_TRUE(test_support::eventually([&] { return harness.dialogs().pending_picks() > 0; }));
  ASSERT_EQ(harness.dialogs().picks().size(), 1u);
  const auto asked = harness.dialogs().picks()[0];
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "Documents");
  EXPECT_EQ(asked.filters[0].extensions, (std::vector<std::string>{"pdf", "txt"}));
  EXPECT_EQ(asked.parent, "main");
  ASSERT_TRUE(harness.dialogs().answer_pick(std::vector<std::filesystem::path>{file}));
  auto responses = harness.responses(1);
  ASSERT_EQ(responses.size(), 1u);
  const json::Value picked = json::Value::parse(responses[0].body);
  ASSERT_EQ(picked.size(), 1u) << picked;
  // The page learns the file's name, its size and an id, and the name carries no folder. Reading
  // the file afterwards goes by that id.
  EXPECT_EQ(picked[0]["name"], "cv.txt");
  EXPECT_EQ(picked[0]["size"], 4);

  harness.call("context_file_read", {{"id", picked[0]["id"]}});
  responses = harness.responses(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].status, 200);
  EXPECT_EQ(responses[1].content_type, "application/octet-stream");
  // The bytes come back unwrapped as the response body. 0xFF is not valid UTF-8, so a detour
  // through JSON text could not carry them unchanged.
  EXPECT_EQ(responses[1].body, std::string("\x00\xFFok", 4));
}

// ---- the router's own behaviour, over a table of test commands

struct Progress {
  int step;
  // Names the field for JSON: Progress{1} is sent as {"step":1}.
  static constexpr auto describe() { return json::record("Progress", json::field(&Progress::step, "step")); }
};
// An error that is a record and not a text. The page must receive it as an object with both
// fields.
struct Rejection {
  std::string code;
  bool rejected;
  static constexpr auto describe() {
    return json::record("Rejection", json::field(&Rejection::code, "code"), json::field(&Rejection::rejected, "rejected"));
  }
};

// Sends the steps 1 to `to` over the channel, then returns its text; zero sends none. Parameters
// are taken by value so that they live in the coroutine's frame, since references could outlive
// the call that started it.
asio::awaitable<Result<std::string>> count_to(framework::ChannelSender progress, std::uint64_t to) {
  for (std::uint64_t i = 1; i <= to; ++i) {
    // Even a sleep of zero awaits a timer, so messages are sent from a task that is suspended and
    // resumed and not in one uninterrupted run.
    co_await async::sleep(std::chrono::milliseconds(0));
    if (!progress.send(json::to_value(Progress{static_cast<int>(i)})).ok()) co_return Err("SEND_FAILED");
  }
  co_return std::string("counted");
}

asio::awaitable<Result<void, Rejection>> refuse(std::string code) { co_return Err(Rejection{code, true}); }

// Sleeps far longer than any wait in these tests, so within a test it can end only by being
// cancelled.
asio::awaitable<Result<int>> wait_an_hour() {
  co_await async::sleep(std::chrono::hours(1));
  co_return 1;
}

asio::awaitable<Result<int>> throw_midway() {
  // Suspending first means that the exception leaves a resumed coroutine and not the call that
  // started it.
  co_await async::sleep(std::chrono::milliseconds(0));
  throw std::runtime_error("body broke");
}

// Command bodies here are free functions with no access to the fixture, so the test's thread id is
// kept in a function-local static. SetUp stores it before a harness exists, and the bodies only
// read it.
std::thread::id& test_thread_id() {
  static std::thread::id id;
  return id;
}
std::thread::id test_thread() { return test_thread_id(); }

Result<std::string> where_main(CallingWindow window) {
  return window.label + (std::this_thread::get_id() == test_thread() ? " on the calling thread" : " elsewhere");
}
Result<std::string> where_task() {
  return std::string(std::this_thread::get_id() == test_thread() ? "on the calling thread" : "elsewhere");
}

std::vector<Command> test_commands() {
  std::vector<Command> commands;
  // The bindings follow the function's parameter order: the channel "onProgress" feeds `progress`,
  // then the argument "to" feeds `to`.
  commands.push_back(task("count", count_to, channel("onProgress"), arg<std::uint64_t>("to")));
  commands.push_back(task("refuse", refuse, arg<std::string>("code")));
  commands.push_back(task("hang", wait_an_hour));
  commands.push_back(task("explode", throw_midway));
  // calling_window takes nothing from the page's arguments; the router supplies the window the
  // call came from, here "main".
  commands.push_back(main_thread("where_main", where_main, calling_window));
  commands.push_back(task("where_task", where_task));
  // Returns a bare failed Status, covering a main-thread command that has an error but no value.
  commands.push_back(main_thread("fail_now", [] { return Status(Err("AUTH_REQUIRED")); }));
  return commands;
}

class CommandRouterMechanics : public ::testing::Test {
 protected:
  void SetUp() override { test_thread_id() = std::this_thread::get_id(); }
  // The harness receives these as a span, which owns nothing. As a member of the fixture they
  // outlive the harness each test creates on its stack.
  std::vector<Command> commands = test_commands();
};

TEST_F(CommandRouterMechanics, ChannelMessagesArriveInOrderBeforeTheReply) {
  RouterHarness harness(commands);
  harness.call("count", {{"onProgress", {{"__kestroChannel", 12}}}, {"to", 5}});
  harness.responses(1);
  const auto& log = harness.page().page_log();
  // Five progress messages, one end marker and one response make seven entries.
  ASSERT_EQ(log.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(log[i].message.has_value());
    // Message indexes start at 0 while steps start at 1, so the message with index 2 carries step
    // 3.
    EXPECT_EQ(*log[i].message, (json::Value{{"kind", "channel"}, {"id", 12}, {"index", i}, {"payload", {{"step", i + 1}}}}));
  }
  // The end marker takes the next free index, 5, and comes before the response, so the page has
  // the whole channel when the reply arrives.
  EXPECT_EQ(*log[5].message, (json::Value{{"kind", "end"}, {"id", 12}, {"index", 5}}));
  ASSERT_EQ(log[6].kind, PageLogEntry::Kind::kResponse);
  EXPECT_EQ(json::Value::parse(log[6].response.body), "counted");
}

TEST_F(CommandRouterMechanics, RepliesPassBodyValuesAndErrorsThroughUnchanged) {
  RouterHarness harness(commands);
  // The typed error arrives as an object with both of its fields, while the plain error of
  // fail_now arrives as a string. Neither is wrapped in further text.
  EXPECT_EQ(harness.reply("refuse", {{"code", "CREDITS_EXHAUSTED"}}),
            (json::Value{{"code", "CREDITS_EXHAUSTED"}, {"rejected", true}}));
  EXPECT_EQ(harness.reply("fail_now", json::Value::object()), "AUTH_REQUIRED");
  EXPECT_EQ(harness.page().responses().back().status, 400);
  EXPECT_EQ(harness.reply("where_task", json::Value::object()), "elsewhere");
  EXPECT_EQ(harness.page().responses().back().status, 200);
}

TEST_F(CommandRouterMechanics, MainThreadCommandsRunInsideTheCallAndTasksElsewhere) {
  RouterHarness harness(commands);
  // The main-thread command has replied by the time the page's request returns: only the
  // delivery of the response waits for the main loop.
  harness.call("where_main", json::Value::object());
  pump();
  // One pump is enough here, with no waiting helper: a body that ran on another thread might not
  // have replied by now.
  ASSERT_EQ(harness.page().responses().size(), 1u);
  EXPECT_EQ(json::Value::parse(harness.page().responses()[0].body), "main on the calling thread");
  EXPECT_EQ(harness.reply("where_task", json::Value::object()), "elsewhere");
}

TEST_F(CommandRouterMechanics, EveryCallIsAnsweredOnceEvenWhenItsTaskNeverFinishes) {
  RouterHarness harness(commands);
  harness.call("explode", json::Value::object());
  auto responses = harness.responses(1);
  ASSERT_EQ(responses.size(), 1u);
  // The exception ends the task before it replies, and the page is told that the reply was
  // dropped. The text "body broke" is looked for in the runtime's failure report, not in the
  // response.
  EXPECT_EQ(json::Value::parse(responses[0].body), std::string(framework::kReplyDropped));
  const auto failures = harness.task_failures(1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("body broke"), std::string::npos) << failures[0];

  harness.call("hang", json::Value::object());
  harness.call("hang", json::Value::object());
  harness.call("where_task", json::Value::object());
  // Two in total: the answer to "explode" and the one to "where_task". The two sleeping tasks were
  // called earlier but do not hold up a later command.
  responses = harness.responses(2);
  ASSERT_EQ(responses.size(), 2u);
  // The application exits with two tasks still waiting: both are cancelled and their calls
  // answered as dropped; a task command that comes after is refused with its own error.
  EXPECT_TRUE(harness.close_router());
  EXPECT_EQ(harness.router().running(), 0u);
  // Closing adds the two cancelled calls to the two answers already there, so indexes 2 and 3 are
  // the dropped ones.
  responses = harness.responses(4);
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(json::Value::parse(responses[2].body), std::string(framework::kReplyDropped));
  EXPECT_EQ(json::Value::parse(responses[3].body), std::string(framework::kReplyDropped));
  harness.call("where_task", json::Value::object());
  responses = harness.responses(5);
  ASSERT_EQ(responses.size(), 5u);
  // A call made after closing gets its own error, so a page can tell a command that never started
  // from one that was cut off.
  EXPECT_EQ(json::Value::parse(responses[4].body), std::string(kApplicationExiting));
  // A final pump gives any surplus answer the chance to appear; five calls must still have exactly
  // five responses.
  pump();
  EXPECT_EQ(harness.page().responses().size(), 5u);
}

}  // namespace
}  // namespace kestro::app
