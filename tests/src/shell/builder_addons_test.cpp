// The application that start-up builds carries the error-reporting add-on, bound to the client it
// is given, and "webview-health".
#include <gtest/gtest.h>

#include "base/async/runtime.h"

#include "framework/app.h"
#include "src/shell/application.h"
#include "src/telemetry/recording_client.h"
#include "src/shell/webview_health.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/src/settings/temp_directory.h"

namespace kestro::app {
namespace {

using framework::fake::FakeWindow;

TEST(BuiltApplicationAddOns, PagesReachTheGivenClientAndDeadWebviewsAreReported) {
  async::Runtime runtime(async::RuntimeOptions{.async_threads = 2});
  settings::testing::TempDirectory instance;
  auto desktop = std::make_shared<framework::fake::FakeDesktop>();
  // The add-on's client, not the process's current one, receives the page's reports.
  auto page_client = std::make_shared<telemetry::RecordingClient>();
  // A second client tells the two routes apart: page reports must land in page_client, the webview
  // crash in this one.
  auto current = std::make_shared<telemetry::RecordingClient>();
  // Makes this client the process's current one for the rest of the test. A page report that went
  // here by mistake would leave page_client's counts at zero.
  telemetry::ClientGuard installed(current);
  Launch launch;
  launch.args = {"kestro"};
  launch.backend = framework::fake::make_fake_backend(desktop);
  launch.instance_dir = instance.path();
  launch.reporting_client = page_client;
  auto app = build_application(std::move(launch), runtime);
  ASSERT_TRUE(app.ok()) << app.error();

  framework::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE((*app)->create_window(main).ok());
  framework::fake::pump();
  FakeWindow* page = desktop->window("main");
  page->send_ipc(FakeWindow::call("plugin:sentry|breadcrumb",
                                  {{"breadcrumb", {{"timestamp", 1700000000}, {"category", "app.lifecycle"},
                                                   {"message", "Webview initialized"}}}}));
  // The envelope is text split by newlines: its own header, an item header giving the type
  // "event", then the event, whose message must reach the client.
  page->send_ipc(FakeWindow::call(
      "plugin:sentry|envelope", {{"envelope", "{}\n{\"type\":\"event\"}\n{\"message\":\"page failed\"}\n"}}));
  // Lets the main loop deliver the replies. With none delivered, the status loop below would pass
  // without checking anything.
  framework::fake::pump();
  for (const auto& response : page->responses()) EXPECT_EQ(response.status, 200) << response.body;
  ASSERT_EQ(page_client->breadcrumbs().size(), 1u);
  EXPECT_EQ(page_client->breadcrumbs()[0].message, "Webview initialized");
  ASSERT_EQ(page_client->events().size(), 1u);
  EXPECT_EQ(page_client->events()[0].message, "page failed");

  page->terminate_web_process(framework::WebProcessTermination::kCrashed);
  // The crash is raised by the fake window and not sent by the page, and its report is looked for
  // in the current client.
  EXPECT_EQ(current->events_for(webview_health::kOperation).size(), 1u);

  // Releases the application while the runtime and the desktop still exist, so the pump after it
  // can run whatever the teardown queued.
  app->reset();
  framework::fake::pump();
}

}  // namespace
}  // namespace kestro::app
