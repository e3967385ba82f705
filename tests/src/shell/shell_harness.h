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
#include "tests/src/settings/temp_directory.h"
#include "tests/support/eventually.h"

namespace kestro::app::testing {

using framework::fake::FakeDesktop;
using framework::fake::FakeWindow;
using framework::fake::pump;

inline constexpr const char* kIdentifier = "app.kestro.test";

// Records the taskbar hint and icon requests instead of touching GTK.
class RecordingTaskbar final : public Taskbar {
 public:
  void set_hidden(host::Desktop&, bool hidden) override { hidden_requests.push_back(hidden); }
  bool set_icon(host::Desktop&, std::string_view light, std::string_view dark) override {
    ++icon_restores;
    return framework::tray::is_png(light) && framework::tray::is_png(dark);
  }
  std::vector<bool> hidden_requests;
  int icon_restores = 0;
};

class ShellHarness {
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
      : runtime_(async::RuntimeOptions{.async_threads = 2, .timers = timers == Timers::kManual ? timers_ : nullptr}),
        configuration_(configuration),
        hooks_(std::move(hooks)) {
    shell_->windows_component->taskbar()->set(taskbar_);

    framework::AppConfig config;
    config.product_name = "Kestro";
    config.version = std::string(names::kVersion);
    config.identifier = kIdentifier;
    auto grants = std::make_shared<framework::GrantTable>();
    grants->grant("plugin:event|listen", {{"*"}, std::nullopt});
    config.authority = grants;
    framework::AppBuilder builder(config);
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
    auto built = builder.build();
    if (built.ok()) {
      app_ = *built;
      shell_->attach(*app_);
    }
    framework::WindowConfig main;
    main.label = "main";
    main.visible = false;
    if (app_) (void)app_->create_window(main);
  }

  ~ShellHarness() {
    pump();
    // As at exit: nothing of the shell runs on once the harness's runtime goes.
    shell_->stop();
    app_.reset();
    pump();
  }

  framework::App& app() { return *app_; }
  std::shared_ptr<framework::App> handle() { return app_; }
  FakeDesktop& desktop() { return *desktop_; }
  FakeWindow& window(std::string_view label) { return *desktop_->window(label); }
  std::filesystem::path data_directory() const { return home_.path() / kIdentifier; }
  std::filesystem::path settings_file() const { return data_directory() / "settings.json"; }
  RecordingTaskbar& taskbar() { return *taskbar_; }
  framework::fake::RecordingDialogs& dialogs() { return *dialogs_; }
  framework::fake::FakeTray& tray() { return *tray_; }
  settings::SettingsStore& store() { return *shell_->settings; }
  Shell& shell() { return *shell_; }
  async::Runtime& runtime() { return runtime_; }
  async::ManualTimers& timers() { return *timers_; }
  host::Desktop& host() { return *shell_->desktop; }

  void write_settings(std::string_view text) {
    std::filesystem::create_directories(data_directory());
    settings::testing::write_text(settings_file(), text);
  }
  std::string settings_text() const { return settings::testing::read_text(settings_file()); }

  // Creates another window (hidden unless `visible`).
  FakeWindow& open(std::string label, bool visible = false) {
    framework::WindowConfig config;
    config.label = std::move(label);
    config.visible = visible;
    (void)app_->create_window(config);
    return *desktop_->window(config.label);
  }

  // Subscribes the page of `label` to `event`; its deliveries come from events().
  void listen(std::string_view event, std::string_view label = "main") {
    window(label).send_ipc(FakeWindow::call("plugin:event|listen", json::Value{{"event", event}, {"handler", ++handler_}}));
    pump();
  }
  std::vector<json::Value> events(std::string_view event, std::string_view label = "main") {
    pump();
    std::vector<json::Value> payloads;
    for (const auto& entry : window(label).page_log()) {
      if (entry.message && entry.message->value("kind", "") == "event" && entry.message->value("event", "") == event) {
        payloads.push_back(entry.message->at("payload"));
      }
    }
    return payloads;
  }

 private:
  settings::testing::TempDirectory home_;
  time::ManualClock clock_;
  std::shared_ptr<async::ManualTimers> timers_ = std::make_shared<async::ManualTimers>(clock_);
  async::Runtime runtime_;
  std::shared_ptr<RecordingTaskbar> taskbar_ = std::make_shared<RecordingTaskbar>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<framework::fake::RecordingDialogs> dialogs_ = std::make_shared<framework::fake::RecordingDialogs>();
  std::shared_ptr<framework::fake::FakeTray> tray_ = std::make_shared<framework::fake::FakeTray>();
  appconfig::BuildConfiguration configuration_;
  TestBuildHooks hooks_;
  std::shared_ptr<Shell> shell_ = std::make_shared<Shell>(
      host::AppPaths{kIdentifier, home_.path() / kIdentifier, home_.path() / "cache" / kIdentifier}, runtime_, false,
      configuration_, hooks_);
  std::shared_ptr<framework::App> app_;
  std::uint64_t handler_ = 0;
};

// Waits, pumping the main loop, until `done` holds (see tests/support/eventually.h).
inline bool eventually(const std::function<bool()>& done) {
  return test_support::eventually([&] {
    if (done()) return true;
    pump();
    return false;
  });
}

}  // namespace kestro::app::testing
