// What every harness of the application on the fake desktop has, whatever part of it runs: a
// private data directory, a runtime whose timers are driven by hand (timers()) or are the system's,
// the fake desktop with window "main", a taskbar that records what it was asked, and the pages'
// side: opening windows, listening to events and reading what reached a page. A harness builds
// its App from app_config() and hands it to attach().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/timers.h"
#include "base/time/clock.h"
#include "framework/addons/tray.h"
#include "framework/app.h"
#include "framework/ipc/grants.h"
#include "src/appearance/appearance.h"
#include "src/names/version.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/src/settings/temp_directory.h"
#include "tests/support/eventually.h"

namespace kestro::windows::testing {

using framework::fake::FakeDesktop;
using framework::fake::FakeWindow;
using framework::fake::pump;

inline constexpr const char* kIdentifier = "app.kestro.test";

// Records the taskbar hint and icon requests instead of touching GTK.
class RecordingTaskbar final : public app::Taskbar {
 public:
  void set_hidden(host::Desktop&, bool hidden) override { hidden_requests.push_back(hidden); }
  bool set_icon(host::Desktop&, std::string_view light, std::string_view dark) override {
    ++icon_restores;
    return framework::tray::is_png(light) && framework::tray::is_png(dark);
  }
  std::vector<bool> hidden_requests;
  int icon_restores = 0;
};

class DesktopHarness {
 public:
  DesktopHarness(const DesktopHarness&) = delete;
  DesktopHarness& operator=(const DesktopHarness&) = delete;

  framework::App& app() { return *app_; }
  std::shared_ptr<framework::App> handle() { return app_; }
  FakeDesktop& desktop() { return *desktop_; }
  FakeWindow& window(std::string_view label) { return *desktop_->window(label); }
  std::filesystem::path data_directory() const { return home_.path() / kIdentifier; }
  std::filesystem::path settings_file() const { return data_directory() / "settings.json"; }
  RecordingTaskbar& taskbar() { return *taskbar_; }
  async::Runtime& runtime() { return runtime_; }
  async::ManualTimers& timers() { return *timers_; }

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

 protected:
  // With `manual_timers` the runtime's timers are driven by hand; otherwise they are the system's.
  explicit DesktopHarness(bool manual_timers = true)
      : runtime_(async::RuntimeOptions{.async_threads = 2, .timers = manual_timers ? timers_ : nullptr}) {}
  ~DesktopHarness() = default;

  // The application's name, version and identifier, and the pages' right to listen to events.
  static framework::AppConfig app_config() {
    framework::AppConfig config;
    config.product_name = "Kestro";
    config.version = std::string(names::kVersion);
    config.identifier = kIdentifier;
    auto grants = std::make_shared<framework::GrantTable>();
    grants->grant("plugin:event|listen", {{"*"}, std::nullopt});
    config.authority = grants;
    return config;
  }
  // Keeps the App that `builder` built, hands it to `attach`, and creates window "main" (hidden).
  void build(framework::AppBuilder& builder, const std::function<void(framework::App&)>& attach) {
    auto built = builder.build();
    if (built.ok()) {
      app_ = *built;
      attach(*app_);
    }
    framework::WindowConfig main;
    main.label = "main";
    main.visible = false;
    if (app_) (void)app_->create_window(main);
  }

  settings::testing::TempDirectory home_;
  time::ManualClock clock_;
  std::shared_ptr<async::ManualTimers> timers_ = std::make_shared<async::ManualTimers>(clock_);
  async::Runtime runtime_;
  std::shared_ptr<RecordingTaskbar> taskbar_ = std::make_shared<RecordingTaskbar>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<framework::App> app_;

 private:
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

}  // namespace kestro::windows::testing
