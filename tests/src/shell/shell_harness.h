// The running application on the fake desktop, for the tests of setup, the event handlers and
// appearance: the add-ons setup and the handlers use (recording fakes where they reach the
// system), the settings store, the shell's router, window "main", a private data directory, a
// page in "main" that can listen to events, and a taskbar that records what it was asked. The
// shell runs on a runtime of the harness whose timers are driven by hand (timers()), or, for the
// roads that pace themselves on real time, by the system clock (Timers::kSystem).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/timers.h"
#include "base/time/clock.h"
#include "framework/addons/deep_link.h"
#include "framework/addons/dialog.h"
#include "framework/addons/tray.h"
#include "framework/app.h"
#include "framework/ipc/grants.h"
#include "src/appconfig/app_config.h"
#include "src/appearance/appearance.h"
#include "src/deployment/build_configuration.h"
#include "src/names/version.h"
#include "src/settings/settings_storage.h"
#include "src/account/platform_store.h"
#include "src/shell/event_handlers.h"
#include "src/shell/shell.h"
#include "src/shell/test_build_hooks.h"
#include "tests/framework/addons/fake_addons.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/src/windows/desktop_harness.h"

namespace kestro::app::testing {

using windows::testing::eventually;
using windows::testing::FakeDesktop;
using windows::testing::FakeWindow;
using windows::testing::kIdentifier;
using windows::testing::pump;
using windows::testing::RecordingTaskbar;

class ShellHarness : public windows::testing::DesktopHarness {
 public:
  enum class Timers { kManual, kSystem };

  // `args`: the process arguments the deep-link add-on sees (argv[0] first). With
  // `window_events`, the windows' events reach the application's own handlers (on_window_event),
  // as in the running program. `configuration` and `hooks` are what a test build of the program
  // hands to its shell.
  explicit ShellHarness(std::vector<std::string> args = {"kestro"}, bool window_events = false,
                        Timers timers = Timers::kManual,
                        appconfig::BuildConfiguration configuration = appconfig::build_configuration(),
                        TestBuildHooks hooks = {})
      : DesktopHarness(timers == Timers::kManual), configuration_(configuration), hooks_(std::move(hooks)) {
    shell_->windows_component->taskbar()->set(taskbar_);

    framework::AppBuilder builder(app_config());
    builder.backend(framework::fake::make_fake_backend(desktop_))
        .plugin(std::make_unique<framework::deep_link::Plugin>(std::vector<std::string>{"kestro"}, args))
        .plugin(std::make_unique<framework::dialog::Plugin>(dialogs_))
        .plugin(std::make_unique<framework::tray::Plugin>(tray_))
        .manage(shell_)
        .manage(shell_->settings)
        .invoke_handler(Shell::handler(shell_));
    Shell::install_app_menu(builder, shell_);
    if (window_events) {
      builder.on_window_event(window_event_handler(*shell_));
    }
    build(builder, [this](framework::App& app) { shell_->attach(app); });
  }

  ~ShellHarness() {
    pump();
    // As at exit: nothing of the shell runs on once the harness's runtime goes.
    shell_->stop();
    app_.reset();
    pump();
  }

  framework::fake::RecordingDialogs& dialogs() { return *dialogs_; }
  framework::fake::FakeTray& tray() { return *tray_; }
  settings::SettingsStore& store() { return *shell_->settings; }
  Shell& shell() { return *shell_; }
  host::Desktop& host() { return *shell_->desktop; }

 private:
  std::shared_ptr<framework::fake::RecordingDialogs> dialogs_ = std::make_shared<framework::fake::RecordingDialogs>();
  std::shared_ptr<framework::fake::FakeTray> tray_ = std::make_shared<framework::fake::FakeTray>();
  appconfig::BuildConfiguration configuration_;
  TestBuildHooks hooks_;
  std::shared_ptr<Shell> shell_ = std::make_shared<Shell>(
      host::AppPaths{kIdentifier, home_.path() / kIdentifier, home_.path() / "cache" / kIdentifier}, runtime_, false,
      configuration_, hooks_);
};

}  // namespace kestro::app::testing
