// The windows area on the fake desktop, without the rest of the application: a framework App over
// the fake window backend with window "main", the settings store and Focus Mode of a settings
// component in a private data directory, and a windows::WindowsComponent whose ports are fakes (a
// desktop over the App, menus that install the application menu, permission checks that allow
// nothing, and a warm-up of text recognition that only counts its calls). The page's commands
// reach the component's command list through a router of the command kit's kind: looked up by
// name, run at once on the main thread or as a task of the harness's scope. A taskbar records
// what it was asked. The component runs on a runtime of the harness whose timers are driven by
// hand.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "framework/addons/tray.h"
#include "framework/app.h"
#include "src/commands/command.h"
#include "src/commands/errors.h"
#include "src/host/desktop.h"
#include "src/settings/settings_component.h"
#include "src/settings/settings_storage.h"
#include "src/windows/menu_host.h"
#include "src/windows/onboarding.h"
#include "src/windows/windows_component.h"
#include "tests/framework/addons/fake_addons.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/src/windows/desktop_harness.h"

namespace kestro::windows::testing {

// The desktop port over the framework App (attached once the App is built).
class AppBackedDesktop final : public host::Desktop {
 public:
  void attach(const std::shared_ptr<framework::App>& app) {
    std::lock_guard lock(mutex_);
    app_ = app;
  }
  std::shared_ptr<framework::App> app() const {
    std::lock_guard lock(mutex_);
    return app_.lock();
  }

  Status emit(std::string_view event, const json::Value& payload) override {
    auto app = this->app();
    return app ? app->emit(std::string(event), payload) : Status(Err(std::string(host::kApplicationGone)));
  }
  Status emit_to(std::string_view label, std::string_view event, const json::Value& payload) override {
    auto app = this->app();
    return app ? app->emit_to(std::string(label), std::string(event), payload)
               : Status(Err(std::string(host::kApplicationGone)));
  }
  Status post_to_main(std::function<void()> task) override {
    auto app = this->app();
    return app ? app->post_to_main(std::move(task)) : Status(Err(std::string(host::kApplicationGone)));
  }
  void exit(int code) override {
    if (auto app = this->app()) app->exit(code);
  }
  void restart(std::optional<std::string> executable) override {
    if (auto app = this->app()) app->restart(std::move(executable));
  }
  std::shared_ptr<framework::Window> window(std::string_view label) override {
    auto app = this->app();
    return app ? app->get_window(label) : nullptr;
  }
  std::vector<std::shared_ptr<framework::Window>> windows() override {
    auto app = this->app();
    return app ? app->windows() : std::vector<std::shared_ptr<framework::Window>>{};
  }
  Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig& config) override {
    auto app = this->app();
    if (!app) return Err(std::string(host::kApplicationGone));
    return app->create_window(config);
  }
  framework::Theme theme() override {
    auto app = this->app();
    return app ? app->theme() : framework::Theme::kLight;
  }
  void set_theme(std::optional<framework::Theme> theme) override {
    if (auto app = this->app()) app->set_theme(theme);
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<framework::App> app_;
};

// The menus' host: installs the application menu; there is no menu-bar icon (setup installs it).
class AppMenus final : public MenuHost {
 public:
  explicit AppMenus(std::shared_ptr<AppBackedDesktop> desktop) : desktop_(std::move(desktop)) {}
  Status set_application_menu(std::shared_ptr<framework::tray::Menu> menu) override {
    auto app = desktop_->app();
    if (!app) return Err(std::string(host::kApplicationGone));
    return app->set_menu(std::move(menu));
  }
  std::shared_ptr<framework::tray::TrayIcon> menu_bar_icon() override { return nullptr; }
  WorkspaceMenus* workspace_menus() override { return nullptr; }

 private:
  std::shared_ptr<AppBackedDesktop> desktop_;
};

// The component's commands as the application's router runs them: main-thread commands inside the
// call, task commands as tasks of the harness's scope.
class CommandTable {
 public:
  CommandTable(std::vector<app::Command> commands, async::Runtime& runtime)
      : commands_(std::move(commands)), scope_(std::make_shared<async::TaskScope>(runtime, "commands")) {}

  bool route(framework::Invocation& call) const {
    const app::Command* command = nullptr;
    for (const auto& entry : commands_) {
      if (entry.name == call.command()) command = &entry;
    }
    if (!command) return false;
    if (command->runs == app::Runs::kMainThread) {
      send(call.reply(), command->run_now(call));
      return true;
    }
    auto shared = std::make_shared<framework::Invocation>(std::move(call));
    if (!scope_->spawn(run(shared, command))) shared->reply().reject(std::string(app::kApplicationExiting));
    return true;
  }
  void close() { (void)scope_->close(std::chrono::seconds(5)); }

 private:
  static void send(framework::Reply& reply, app::Outcome outcome) {
    if (outcome.ok) {
      reply.resolve(std::move(outcome.value));
    } else {
      reply.reject(std::move(outcome.value));
    }
  }
  static asio::awaitable<void> run(std::shared_ptr<framework::Invocation> call, const app::Command* command) {
    app::Outcome outcome = co_await command->run_task(*call);
    send(call->reply(), std::move(outcome));
  }

  std::vector<app::Command> commands_;
  std::shared_ptr<async::TaskScope> scope_;
};

class WindowsHarness : public DesktopHarness {
 public:
  WindowsHarness() {
    component_->taskbar()->set(taskbar_);
    commands_ = std::make_shared<CommandTable>(component_->commands(), runtime_);

    framework::AppBuilder builder(app_config());
    builder.backend(framework::fake::make_fake_backend(desktop_))
        .manage(settings_->store())
        .invoke_handler([commands = commands_](framework::Invocation& call) { return commands->route(call); });
    build(builder, [this](framework::App&) { host_->attach(app_); });
  }

  ~WindowsHarness() {
    pump();
    // As at exit: the commands and the component's fallbacks end before the runtime goes.
    commands_->close();
    component_->stop(WindowsComponent::kExitBound);
    app_.reset();
    pump();
  }

  settings::SettingsStore& store() { return *settings_->store(); }
  settings::FocusModeState& focus_mode() { return *settings_->focus_mode(); }
  WindowsComponent& component() { return *component_; }
  WindowsContext windows() const { return component_->context(); }
  host::Desktop& host() { return *host_; }
  // How often the workspace asked for the warm-up of text recognition.
  int text_recognition_warm_ups() const { return warm_ups_->load(); }
  bool warm_up_scheduled() const { return warm_ups_->load() > 0; }

 private:
  static std::shared_ptr<const PermissionChecks> no_permissions() {
    auto checks = std::make_shared<PermissionChecks>();
    checks->screen_allowed = [] { return false; };
    checks->request_screen = [] { return -1; };
    checks->request_system_audio = []() -> Status { return Err(std::string("no audio server")); };
    checks->system_audio_allowed = [] { return false; };
    return checks;
  }

  std::shared_ptr<AppBackedDesktop> host_ = std::make_shared<AppBackedDesktop>();
  std::shared_ptr<settings::SettingsComponent> settings_ =
      std::make_shared<settings::SettingsComponent>(home_.path() / kIdentifier);
  std::shared_ptr<std::atomic<int>> warm_ups_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<WindowsComponent> component_ = std::make_shared<WindowsComponent>(
      WindowsPorts{{host_, settings_->store(), settings_->focus_mode(), nullptr},
                   [warm_ups = warm_ups_] { ++*warm_ups; },
                   std::make_shared<AppMenus>(host_),
                   no_permissions(),
                   home_.path() / kIdentifier},
      runtime_);
  std::shared_ptr<CommandTable> commands_;
};

}  // namespace kestro::windows::testing
