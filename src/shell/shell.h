// The composition root: what one run of the application is put together from. The shell resolves
// the paths once, makes the desktop port over the application object, builds every subsystem's
// context from them, and concatenates the subsystems' command lists into the router. It is the
// only part of the program that sees the application object; everything below it gets a context
// and a host port.
//
//   auto shell = Shell::create(identifier);          // before the application is built
//   builder.manage(shell).manage(shell->settings)...;
//   builder.invoke_handler(shell->handler());
//   auto app = builder.build();
//   shell->attach(**app);                            // the desktop now reaches the application
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/core/result.h"
#include "framework/app.h"
#include "src/appearance/appearance.h"
#include "src/autopilot/ocr_warmup.h"
#include "src/commands/command.h"
#include "src/context/context_presets_store.h"
#include "src/context/picked_files.h"
#include "src/context/project_context_commands.h"
#include "src/host/app_paths.h"
#include "src/host/desktop.h"
#include "src/platform/account_commands.h"
#include "src/settings/focus_mode_settings.h"
#include "src/settings/settings_commands.h"
#include "src/settings/settings_storage.h"
#include "src/shell/command_router.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_store.h"
#include "src/updater/pending_update.h"
#include "src/updater/self_update.h"
#include "src/windows/windows_context.h"

namespace kestro::app {

// The desktop port over the running application object. Until `attach`, and once the application
// is gone, every operation fails with host::kApplicationGone (queries give nothing).
class AppDesktop final : public host::Desktop {
 public:
  void attach(const std::shared_ptr<framework::App>& app);

  Status emit(std::string_view event, const json::Value& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const json::Value& payload) override;
  Status post_to_main(std::function<void()> task) override;
  void exit(int code) override;
  void restart(std::optional<std::string> executable) override;
  std::shared_ptr<framework::Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<framework::Window>> windows() override;
  Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig& config) override;
  framework::Theme theme() override;
  void set_theme(std::optional<framework::Theme> theme) override;

  // The application, for the shell's own hosts; nullptr before `attach` and once it is gone.
  std::shared_ptr<framework::App> app() const;

 private:
  mutable std::mutex mutex_;  // guards app_
  std::weak_ptr<framework::App> app_;
};

class AppUpdaterHost;

// Flags of one launch that start-up sets and the event handlers read. Any thread.
class LaunchState {
 public:
  // The stored stealth mode at launch, set by setup before the run event "ready", which reads it
  // and then leaves the application icon alone. Never cleared.
  std::atomic<bool> launched_in_stealth{false};
};

class Shell {
 public:
  // The shell of an application whose files live in `paths`.
  // With `pdf_probe_worker`, the context commands probe PDFs in a worker process (see Launch).
  explicit Shell(host::AppPaths paths, async::Runtime& runtime = async::default_runtime(),
                 bool pdf_probe_worker = false);
  // Resolves the paths of `identifier` first; fails as host::resolve_app_paths does.
  static Result<std::shared_ptr<Shell>> create(std::string_view identifier, bool pdf_probe_worker = false);

  // Once the application is built: the desktop reaches it from now on.
  void attach(framework::App& app);

  const host::AppPaths& paths() const { return paths_; }

  // The router over every subsystem's commands.
  const CommandRouter& router() const { return *router_; }
  std::span<const Command> commands() const { return commands_; }
  // The application's command handler: the router of `shell`, kept alive by the handler.
  static framework::CommandHandler handler(std::shared_ptr<Shell> shell);

  // The subsystems' contexts, all built over the same desktop and state.
  AppearanceContext appearance() const;
  windows::WindowsContext windows() const;
  settings::SettingsContext settings_context() const;
  updater::UpdaterContext updater() const;
  storage::SessionsContext sessions() const;
  context::ContextContext context() const;
  platform::PlatformContext platform() const;

  const std::shared_ptr<AppDesktop> desktop;
  const std::shared_ptr<settings::SettingsStore> settings;
  const std::shared_ptr<settings::FocusModeState> focus_mode = std::make_shared<settings::FocusModeState>();
  const std::shared_ptr<windows::WorkspaceState> workspace = std::make_shared<windows::WorkspaceState>();
  const std::shared_ptr<LaunchState> launch = std::make_shared<LaunchState>();
  const std::shared_ptr<updater::PendingUpdate> pending_update = std::make_shared<updater::PendingUpdate>();
  const std::shared_ptr<autopilot::WarmupWorker> ocr_warmup = std::make_shared<autopilot::WarmupWorker>();
  // The account platform's store, which setup creates ("setup_platform_store").
  const std::shared_ptr<platform::PlatformStoreCell> platform_store = std::make_shared<platform::PlatformStoreCell>();
  // Registered with the application among the state objects; the session commands share it.
  const std::shared_ptr<storage::SessionsStore> sessions_store;
  // Registered as state objects; the context commands and the effective-context lookup share them.
  const std::shared_ptr<context::ContextPresetsStore> context_presets = std::make_shared<context::ContextPresetsStore>();
  const std::shared_ptr<context::PickedFiles> picked_files = std::make_shared<context::PickedFiles>();

 private:
  host::AppPaths paths_;
  std::shared_ptr<AppUpdaterHost> updater_host_;
  bool pdf_probe_worker_ = false;
  std::vector<Command> commands_;
  std::unique_ptr<CommandRouter> router_;
};

// The shell of a running application (its state object). Stops the process when there is none.
Shell& shell_of(const framework::App& app);

// The shell's own commands: quitting and the small system services, and the diagnostics commands.
std::vector<Command> shell_commands(Shell& shell);

}  // namespace kestro::app
