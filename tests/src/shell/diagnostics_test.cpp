/*
 * Checks that the diagnostics records hold the right values, in the right order, and that they
 * outlast the objects that made them. The fixture feeds a Diagnostics object a hand-driven clock
 * and scripted probes, so uptime and webview lookups can be compared exactly. The reporting tests
 * install a recording client before anything is recorded, then read breadcrumbs and events back
 * from it. The last two tests read the real runtime context and run a real watchdog thread,
 * watching the application's reference count.
 */
#include "src/shell/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/appconfig/app_config.h"
#include "src/names/version.h"
#include "src/settings/settings_document.h"
#include "src/telemetry/recording_client.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/watchdog.h"
#include "src/settings/focus_mode_settings.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::telemetry {
namespace {

using namespace std::chrono_literals;

class DiagnosticsState : public ::testing::Test {
 protected:
  // The returned probes point back into the fixture: the clock by address and the webview lambda
  // through `this`. A Diagnostics built from them must not outlive the test. The permission answer
  // is captured by value, so it stays fixed for that object.
  Diagnostics::Sources sources(bool screen_granted = false) {
    Diagnostics::Sources sources;
    sources.clock = &clock_;
    sources.webview_version = [this] {
      ++webview_asks_;
      return std::optional<std::string>("2.48.3");
    };
    sources.screen_permission = [screen_granted] { return screen_granted; };
    return sources;
  }

  time::ManualClock clock_;
  // Counts calls of the webview probe, so a test can tell a remembered version from one asked for
  // again.
  int webview_asks_ = 0;
};

TEST_F(DiagnosticsState, BeforeSetupTheRecordCarriesTheDefaultSettings) {
  Diagnostics diagnostics(sources());
  // Comparing the whole compact text pins member names, order and types as well as values. The
  // permission probe answers false here, and the record says "unknown" rather than claiming a
  // denial.
  EXPECT_EQ(json::write_compact(json::to_value(diagnostics.app_state())),
            R"({"webview":"2.48.3","stealthMode":false,"theme":"system","language":"auto","focusMode":false,)"
            R"("screenPermission":"unknown","uptimeSeconds":0,"sinceLaunchSeconds":0})");
}

TEST_F(DiagnosticsState, CarriesTheSettingsSnapshotAndCountsSleepOnlySinceLaunch) {
  app::testing::ShellHarness shell;
  Diagnostics diagnostics(sources(true));
  auto focus_mode = std::make_shared<settings::FocusModeState>();
  diagnostics.attach(shell.shell().settings, focus_mode);
  // The clock moves only after this call, so the full 65 s and 120 s fall inside the measured
  // spans.
  diagnostics.touch_origins();
  auto written = shell.store().update([](settings::SettingsState& stored) -> Status {
    stored.application.stealth_mode = true;
    stored.application.theme = "dark";
    stored.application.language = "de";
    return {};
  });
  ASSERT_TRUE(written.ok()) << written.error();

  clock_.advance(65s);
  // Sleep adds to the time since launch but not to uptime: uptime stays 65, while since launch
  // becomes 65 + 120 = 185.
  clock_.sleep_system(120s);
  focus_mode->set_active(true);
  const AppState state = diagnostics.app_state();
  // The record is already taken by value, so switching focus mode off here must not change the
  // `focus_mode` checked below.
  focus_mode->set_active(false);
  EXPECT_TRUE(state.stealth_mode);
  EXPECT_EQ(state.theme, "dark");
  EXPECT_EQ(state.language, "de");
  EXPECT_TRUE(state.focus_mode);
  EXPECT_EQ(state.screen_permission, "granted");
  EXPECT_EQ(state.uptime_seconds, 65u);
  EXPECT_EQ(state.since_launch_seconds, 185u);

  // Reporting never reads the file: a file broken behind the store's back changes nothing until
  // the store reads it again. The webview engine was asked once.
  shell.write_settings("{");
  EXPECT_TRUE(diagnostics.app_state().stealth_mode);
  EXPECT_EQ(webview_asks_, 1);
}

TEST_F(DiagnosticsState, TheSnapshotHasTheBreadcrumbsTheUserAndTheContextsInOrder) {
  auto client = std::make_shared<RecordingClient>();
  ClientGuard installed(client);
  // The client has to be installed by now, or this breadcrumb would not reach the one the snapshot
  // is checked against.
  record("startup", json::Value{{"step", "snapshot_probe"}});
  Diagnostics diagnostics(sources());
  const json::Value snapshot = diagnostics.snapshot();

  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  // The vectors compare in order. Sorted keys would put "contexts" before "user", so this also
  // proves that insertion order is kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"breadcrumbs", "user", "contexts"}));
  EXPECT_EQ(snapshot["user"].dump(), R"({"id":null})");
  // Stops the test on an empty list, because `back()` on the next line needs an element.
  ASSERT_FALSE(snapshot["breadcrumbs"].empty());
  EXPECT_EQ(snapshot["breadcrumbs"].back()["data"]["step"], "snapshot_probe");

  keys.clear();
  for (const auto& [key, value] : snapshot["contexts"].items()) keys.push_back(key);
  // An assertion rather than an expectation, since the lines below index up to `keys[4]`.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], "os");
  EXPECT_EQ(keys[1], "device");
  EXPECT_EQ(keys[3], "app_diagnostics");
  EXPECT_EQ(keys[4], "app_state");
  EXPECT_EQ(snapshot["contexts"]["os"]["name"], "Linux");
  EXPECT_EQ(snapshot["contexts"]["device"]["arch"], "x86_64");
  // The third context's key is not pinned; it is looked up by position and recognised by its type.
  EXPECT_EQ(snapshot["contexts"][keys[2]]["type"], "runtime");
  EXPECT_TRUE(snapshot["contexts"]["app_diagnostics"]["logicalCpus"].is_number_unsigned());
  EXPECT_EQ(snapshot["contexts"]["app_state"]["theme"], "system");
}

// The component's state is the application's record in every report, from any thread; a report
// made while the process exits, after the component is gone, still finds it.
TEST(DiagnosticsComponent, ItsRecordIsInEveryReportEvenAfterItIsGone) {
  auto client = std::make_shared<RecordingClient>();
  ClientGuard installed(client);
  auto component = std::make_shared<DiagnosticsComponent>();
  component->provide_app_state();
  // Rendered to text while the component still exists, as there is nothing left to ask after the
  // reset.
  const std::string expected = json::write_compact(json::to_value(component->diagnostics().app_state()));
  component.reset();
  report("diagnostics_probe", "after the component", json::Value::object());
  // The provider stays registered after the component is gone, so it is cleared here to keep it
  // out of later tests.
  set_app_state_provider(nullptr);

  const auto events = client->events_for("diagnostics_probe");
  ASSERT_EQ(events.size(), 1u);
  const json::Value& state = events[0].event.contexts["app_state"];
  EXPECT_EQ(state["theme"], "system");
  // The uptime may have passed a second boundary in between; the rest is the component's record.
  json::Value kept = state;
  json::Value first = json::Value::parse(expected);
  // Both counters are dropped from both sides, because either may read, say, 0 in the first record
  // and 1 in the report.
  kept.erase("uptimeSeconds");
  first.erase("uptimeSeconds");
  kept.erase("sinceLaunchSeconds");
  first.erase("sinceLaunchSeconds");
  EXPECT_EQ(kept, first);
}

TEST(RuntimeContext, HasTheProcessorsAndTheVersion) {
  const json::Value runtime = production::runtime_context();
  // `rfind` with position 0 can match only at the start, so this is a prefix test: it yields 0
  // when logicalCpus comes first and `npos` otherwise.
  EXPECT_EQ(runtime.dump().rfind(R"({"logicalCpus":)", 0), 0u) << runtime.dump();
  ASSERT_EQ(runtime.size(), 2u);
  EXPECT_TRUE(runtime["logicalCpus"].is_number_unsigned()) << runtime.dump();
  EXPECT_GE(runtime["logicalCpus"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(runtime["version"], std::string(names::kVersion));
}

// The only test that starts a watchdog: its stop at exit ends the loop without waiting out a park
// and joins the thread, which lets the application go.
TEST(HangWatchdog, StoppingItEndsItsLoopAndJoinsItsThread) {
  app::testing::ShellHarness shell;
  // A weak pointer lets the test read the owner count without adding an owner of its own.
  std::weak_ptr<framework::App> app = shell.handle();
  const long before = app.use_count();
  production::HangWatchdog& watchdog = shell.shell().diagnostics_component->watchdog();
  ASSERT_TRUE(watchdog.start(shell.app()).ok());
  EXPECT_EQ(app.use_count(), before + 1);  // the watchdog's host holds the application
  const auto started = std::chrono::steady_clock::now();
  watchdog.stop();
  // A stop that had to wait for the loop's park to run out would take at least kIdlePark, so a
  // shorter time shows the loop was woken.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kIdlePark);
  EXPECT_EQ(app.use_count(), before);
  watchdog.stop();  // a second stop finds nothing to join
}

}  // namespace
}  // namespace kestro::telemetry
