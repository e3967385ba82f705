// Observers of a webview's web-content process over the fake window backend: they hear every
// termination with its reason, and everything else the application hears from the window goes
// on as without them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/app.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::framework {
namespace {

using fake::FakeDesktop;
using fake::FakeWindow;

// Runs an App over a fake desktop and collects what it hears from its window in one log. The hooks
// installed during setup append page loads and commands, and the first test's observers append to
// the same log, so a single comparison also checks the order between sources. Tests act on the
// engine's side through the FakeWindow found by label, and on the application's side through the
// Window handle.
class WebProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config;
    config.product_name = "Kestro";
    config.identifier = "app.kestro.test";
    // Both hooks capture the fixture and write to its log, so the app must not outlive it. The
    // invoke handler resolves the call before returning true, which gives the ping below its
    // status 200.
    auto built = AppBuilder(config)
                     .backend(fake::make_fake_backend(desktop))
                     .on_page_load([this](Window& window, const PageLoad& load) {
                       log.push_back(window.label() + (load.phase == PageLoadPhase::kStarted ? " started " : " finished ") +
                                     load.url);
                     })
                     .invoke_handler([this](Invocation& call) {
                       log.push_back(call.window_label() + " called " + call.command());
                       call.reply().resolve(nullptr);
                       return true;
                     })
                     .build();
    // A fatal failure in SetUp keeps the test body from running, so tests can use app and window
    // without checking them.
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    WindowConfig main;
    main.label = "main";
    auto window = app->create_window(main);
    ASSERT_TRUE(window.ok()) << window.error();
    // The local result of create_window hides the member of the same name, hence the explicit
    // this.
    this->window = *window;
  }

  // The first pump runs while the window and app still exist. The window handle is dropped before
  // the app, and the second pump handles work left over from releasing them.
  void TearDown() override {
    fake::pump();
    window.reset();
    app.reset();
    fake::pump();
  }

  // Also given to the backend, so a window created through the app can be looked up here by its
  // label.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<App> app;
  std::shared_ptr<Window> window;
  std::vector<std::string> log;
};

TEST_F(WebProcess, ObserversHearEachTerminationWithItsReasonInTheOrderAdded) {
  for (const char* name : {"first", "second"}) {
    // The name is captured by value because the loop variable is gone when the observer runs; the
    // literal it points to lives on.
    ASSERT_TRUE(window->observe_web_process([this, name](WebProcessTermination reason) {
      // Reasons are logged as numbers, so the expected 0, 1 and 2 depend on the order of the
      // enum's values.
      log.push_back(std::string(name) + " " + std::to_string(static_cast<int>(reason)));
    }).ok());
  }
  FakeWindow* page = desktop->window("main");
  for (WebProcessTermination reason : {WebProcessTermination::kCrashed, WebProcessTermination::kExceededMemoryLimit,
                                       WebProcessTermination::kTerminatedByApi}) {
    page->terminate_web_process(reason);
    // The load gives the next termination a running process to end, and its two entries separate
    // the rounds in the log.
    page->load("index.html");
  }
  const std::string url = page->current_url;
  // Three rounds of four entries: both observers in the order they were added, then the start and
  // finish of the load.
  EXPECT_EQ(log, (std::vector<std::string>{"first 0", "second 0", "main started " + url, "main finished " + url,
                                           "first 1", "second 1", "main started " + url, "main finished " + url,
                                           "first 2", "second 2", "main started " + url, "main finished " + url}));
}

TEST_F(WebProcess, TheWindowBehavesAsWithoutObserversAroundATermination) {
  int terminations = 0;
  // Counts instead of logging, so the log holds just what the application's own hooks hear.
  ASSERT_TRUE(window->observe_web_process([&](WebProcessTermination) { ++terminations; }).ok());
  FakeWindow* page = desktop->window("main");
  page->terminate_web_process(WebProcessTermination::kCrashed);
  // Nothing is pumped in between, so the observer must have run within the terminate call.
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(page->web_process_running);
  // The page stays blank until the next load, which starts a new process and is reported as always.
  EXPECT_TRUE(window->reload().ok());
  EXPECT_TRUE(page->web_process_running);
  // One process for the window's creation and one for the reload; the termination alone starts
  // none.
  EXPECT_EQ(page->web_processes_started, 2u);
  page->send_ipc(FakeWindow::call("ping", json::Value::object()));
  fake::pump();
  // Stops the test here if no response came, since the next line indexes the first one.
  ASSERT_EQ(page->responses().size(), 1u);
  EXPECT_EQ(page->responses()[0].status, 200);
  const std::string url = page->current_url;
  EXPECT_EQ(log, (std::vector<std::string>{"main started " + url, "main finished " + url, "main called ping"}));
}

TEST_F(WebProcess, AGoneWindowTakesNoObserver) {
  ASSERT_TRUE(window->destroy().ok());
  // The handle is still held after destroy, so the call is valid and reports the loss as an error.
  EXPECT_EQ(window->observe_web_process([](WebProcessTermination) {}).error(), kWindowDestroyed);
}

}  // namespace
}  // namespace kestro::framework
