// The add-on "webview-health" on the fake desktop: what a dying web-content process reports, and
// that watching changes nothing else about the window.
#include "src/shell/webview_health.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "framework/app.h"
#include "src/telemetry/recording_client.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::app {
namespace {

using framework::WebProcessTermination;
using framework::fake::FakeDesktop;
using framework::fake::FakeWindow;
using framework::fake::pump;

// Runs a whole application on the fake desktop with the add-on installed. Terminations are
// triggered on a FakeWindow, and the reports are read back from the recording client, while loads
// notes what the application's own page-load handler hears.
class WebviewHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::AppConfig config;
    config.product_name = "Kestro";
    config.identifier = "app.kestro.test";
    auto built = framework::AppBuilder(config)
                     .backend(framework::fake::make_fake_backend(desktop))
                     .plugin(webview_health::plugin())
                     .on_page_load([this](framework::Window& window, const framework::PageLoad& load) {
                       // The handler captures the fixture and appends to its loads, so the
                       // application must be gone before the fixture's members are.
                       loads.push_back(window.label() + (load.phase == framework::PageLoadPhase::kStarted
                                                             ? " started"
                                                             : " finished"));
                     })
                     .build();
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
  }

  void TearDown() override {
    // The loop is pumped before and after the application is released, so that work still queued
    // runs while the fixture's members exist.
    pump();
    app.reset();
    pump();
  }

  // EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
  FakeWindow* open(const char* label) {
    framework::WindowConfig window;
    window.label = label;
    EXPECT_TRUE(app->create_window(window).ok());
    return desktop->window(label);
  }

  // The "terminations" of each report so far.
  std::vector<std::uint64_t> reported_counts() const {
    std::vector<std::uint64_t> counts;
    for (const auto& event : client->events_for(webview_health::kOperation)) {
      counts.push_back(event.data["terminations"].get<std::uint64_t>());
    }
    return counts;
  }

  std::shared_ptr<telemetry::RecordingClient> client = std::make_shared<telemetry::RecordingClient>();
  // Declared after client, which it takes as its argument: members are built in the order of
  // declaration and destroyed in reverse, so the recorder outlives its installation.
  telemetry::ClientGuard installed{client};
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<framework::App> app;
  std::vector<std::string> loads;
};

TEST_F(WebviewHealth, ReportsTheFirstSecondFourthAndEighthTerminationOfEachWebview) {
  FakeWindow* main = open("main");
  FakeWindow* settings = open("settings");
  pump();  // the watch runs on the main loop
  for (int i = 0; i < 3; ++i) {
    main->terminate_web_process(WebProcessTermination::kCrashed);
    // Loading again gives the window a running process, so that the next round has one to
    // terminate.
    main->load("index.html");
  }
  // Three crashes give two reports, because the third count is not a power of two. The fourth
  // termination below is reported again.
  EXPECT_EQ(reported_counts(), (std::vector<std::uint64_t>{1, 2}));
  main->terminate_web_process(WebProcessTermination::kExceededMemoryLimit);
  EXPECT_EQ(reported_counts(), (std::vector<std::uint64_t>{1, 2, 4}));
  settings->terminate_web_process(WebProcessTermination::kTerminatedByApi);
  // The settings window starts at 1 although main is at 4, so the counts are kept per webview. The
  // reason for a termination does not affect the counting.
  EXPECT_EQ(reported_counts(), (std::vector<std::uint64_t>{1, 2, 4, 1}));

  const auto events = client->events_for(webview_health::kOperation);
  EXPECT_EQ(events[0].level, telemetry::Level::error);
  EXPECT_EQ(events[0].message, "WKWebView content process terminated");
  // The members in their order.
  EXPECT_EQ(events[2].data.dump(),
            R"({"window":"main","kind":"web_content_process_terminated","terminations":4})");
  EXPECT_EQ(events[3].data["window"], "settings");
}

TEST_F(WebviewHealth, TheWindowKeepsItsOwnHandlingOfTerminationsAndLoads) {
  FakeWindow* main = open("main");
  pump();
  main->terminate_web_process(WebProcessTermination::kCrashed);
  // Observing the crash must not hide it from the window, which still records that its process is
  // gone.
  EXPECT_FALSE(main->web_process_running);
  EXPECT_EQ(client->events_for(webview_health::kOperation).size(), 1u);
  // Nothing reloads the page for it; the next load starts a new process as usual and the
  // application hears of it.
  EXPECT_TRUE(loads.empty());
  ASSERT_TRUE(app->get_window("main")->reload().ok());
  EXPECT_TRUE(main->web_process_running);
  // One process for the window's first start and one for the reload; a hidden reload by the add-on
  // would make it three.
  EXPECT_EQ(main->web_processes_started, 2u);
  EXPECT_EQ(loads, (std::vector<std::string>{"main started", "main finished"}));
}

TEST_F(WebviewHealth, WatchingOffTheMainThreadLogsAndChangesNothing) {
  // The loop is deliberately not pumped after opening, so the add-on's own watch is still waiting
  // when the other thread makes its attempt.
  FakeWindow* main = open("main");
  auto window = app->get_window("main");
  client->clear();
  // Only the add-on's own watch of the ready hook is attached after this.
  ::testing::internal::CaptureStderr();
  std::thread elsewhere([&] { webview_health::watch(*window, "main"); });
  // The join must come before the captured output is read, or the message might not have been
  // written yet.
  elsewhere.join();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "Could not watch the main webview's processes: not on main thread\n");
  // The refusal goes to telemetry as well as to stderr, with the same text but without the line
  // break.
  const auto failures = client->events_for(telemetry::kLogErrorOperation);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "Could not watch the main webview's processes: not on main thread");

  pump();
  main->terminate_web_process(WebProcessTermination::kCrashed);
  // One report: from the ready hook's observer, none from the refused watch.
  EXPECT_EQ(reported_counts(), (std::vector<std::uint64_t>{1}));
}

// The largest count reported is 2147483648, the last power of two in 32 bits. At 4294967295 the
// count stays put; wrapping to 0 would make the next termination look like a first one and report
// it again.
TEST(WebviewHealthCount, SaturatesAndReportsAtPowersOfTwo) {
  constexpr std::uint32_t kMax = 4294967295u;
  const struct {
    std::uint32_t before;
    std::uint32_t after;
    bool reported;
  } cases[] = {
      {0, 1, true},           {1, 2, true},         {2, 3, false},
      {3, 4, true},           {6, 7, false},        {7, 8, true},
      {2147483647u, 2147483648u, true},             {kMax - 1, kMax, false},
      {kMax, kMax, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview_health::count_termination(c.before), c.after) << c.before;
    EXPECT_EQ(webview_health::reported(c.after), c.reported) << c.after;
  }
}

}  // namespace
}  // namespace kestro::app
