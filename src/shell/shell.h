// The composition root: what one run of the application is put together from. The shell resolves
// the paths once, makes the desktop port over the application object, builds every subsystem's
// context from them, and concatenates the subsystems' command lists into the router. It is the
// only part of the program that sees the application object; everything below it gets a context
// and a host port.
//
//   async::Runtime runtime;                  // owned by the run, outlives the shell
//   auto shell = Shell::create(identifier, std::getenv, runtime);  // before the application is built
//   builder.manage(shell).manage(shell->settings)...;
//   builder.invoke_handler(shell->handler());
//   auto app = builder.build();
//   shell->attach(**app);                    // the desktop now reaches the application
//   ... setup: shell->start() ... the run event "exit": shell->stop() ...
//
// Each area is a Component (src/commands/component.h). The shell starts them in the order of
// `components()` (an area after those it depends on) and stops them in the order of
// `exit_order()`, then closes the router's scope and its own: after stop nothing of the
// application runs on the runtime, which the run destroys next.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/sequence.h"
#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "framework/app.h"
#include "src/ai/ai_component.h"
#include "src/appearance/appearance.h"
#include "src/capture_answers/capture_answers_component.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/cloud_actions_component.h"
#include "src/cloud_actions/local_content.h"
#include "src/commands/command.h"
#include "src/commands/component.h"
#include "src/context/context_component.h"
#include "src/deployment/build_configuration.h"
#include "src/host/app_paths.h"
#include "src/host/desktop.h"
#include "src/listen_answers/listen_answers_component.h"
#include "src/platform/account_commands.h"
#include "src/platform/platform_component.h"
#include "src/settings/focus_mode_settings.h"
#include "src/settings/settings_commands.h"
#include "src/settings/settings_component.h"
#include "src/settings/settings_storage.h"
#include "src/shell/command_router.h"
#include "src/shell/diagnostics.h"
#include "src/shell/test_build_hooks.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_store.h"
#include "src/storage/storage_component.h"
#include "src/updater/pending_update.h"
#include "src/updater/self_update.h"
#include "src/updater/updater_component.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/session/voice_component.h"
#include "src/windows/store_review.h"
#include "src/windows/windows_component.h"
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
  mutable ThreadMutex mutex_;
  std::weak_ptr<framework::App> app_ KESTRO_GUARDED_BY(mutex_);
};

// Flags of one launch that start-up sets and the event handlers read. Any thread.
class LaunchState {
 public:
  // The stored stealth mode at launch, set by setup before the run event "ready", which reads it
  // and then leaves the application icon alone. Never cleared.
  std::atomic<bool> launched_in_stealth{false};
};

class Shell {
 public:
  // At exit, after the components: the task commands still running, then the shell's background
  // clean-up.
  static constexpr std::chrono::milliseconds kRouterExitBound{2'000};
  static constexpr std::chrono::milliseconds kBackgroundExitBound{2'000};

  // The shell of an application whose files live in `paths`.
  // With `pdf_probe_worker`, the context commands probe PDFs in a worker process (see Launch).
  // `runtime` must outlive the shell.
  // `configuration`: the one the program was built in (release unless its entry hands in debug).
  // `hooks`: what a test build changes (none in the program).
  // `diagnostics`: the diagnostics area, when the program made it before the shell (its state is
  // in error reports from the start); a new one otherwise.
  Shell(host::AppPaths paths, async::Runtime& runtime, bool pdf_probe_worker = false,
        appconfig::BuildConfiguration configuration = appconfig::build_configuration(), TestBuildHooks hooks = {},
        std::shared_ptr<telemetry::DiagnosticsComponent> diagnostics = nullptr);
  // Resolves the paths of `identifier` in `environment` first; fails as host::resolve_app_paths does.
  static Result<std::shared_ptr<Shell>> create(
      std::string_view identifier, const host::Environment& environment, async::Runtime& runtime,
      bool pdf_probe_worker = false, appconfig::BuildConfiguration configuration = appconfig::build_configuration(),
      TestBuildHooks hooks = {}, std::shared_ptr<telemetry::DiagnosticsComponent> diagnostics = nullptr);

  // Once the application is built: the desktop reaches it from now on.
  void attach(framework::App& app);

  const host::AppPaths& paths() const { return paths_; }
  const appconfig::BuildConfiguration& configuration() const { return configuration_; }
  const TestBuildHooks& hooks() const { return hooks_; }
  async::Runtime& runtime() const { return *runtime_; }

  // The areas in start order.
  std::span<const std::shared_ptr<Component>> components() const { return components_; }
  // What the exit stops, in the order it stops them: the hang watchdog, the OCR warm-up worker,
  // the listen workers, then the other areas in reverse start order.
  std::span<const std::shared_ptr<Component>> exit_order() const { return exit_order_; }
  // Setup: starts the components in order; the first failure is returned, prefixed with the
  // component's name, and the rest are not started.
  Status start();
  // The run event "exit" (and test teardown), on the main thread: stops what `exit_order()` lists,
  // in that order, each within its exit bound, then closes the router's scope and the shell's own.
  // Only the first call does anything.
  void stop();

  // The windows component's scope: the start-up fallbacks wait here.
  async::TaskScope& fallbacks() { return windows_component->fallbacks(); }
  // The shell's own blocking work (setup's clean-up); closed after the router at exit.
  async::Sequence& background() { return *background_; }

  // The router over every subsystem's commands.
  const CommandRouter& router() const { return *router_; }
  std::span<const Command> commands() const { return commands_; }
  // The application's command handler: the router of `shell`, kept alive by the handler.
  static framework::CommandHandler handler(std::shared_ptr<Shell> shell);
  // The application menu of `shell`'s workspace and what choosing its items does.
  static void install_app_menu(framework::AppBuilder& builder, const std::shared_ptr<Shell>& shell);

  // The subsystems' contexts, all built over the same desktop and state.
  AppearanceContext appearance() const;
  windows::WindowsContext windows() const;
  settings::SettingsContext settings_context() const;
  updater::UpdaterContext updater() const;
  storage::SessionsContext sessions() const;
  context::ContextResources context_resources() const;
  platform::PlatformContext platform() const;
  // The platform's requests without the account's sign-out and deletion work (which stops Listen).
  platform::PlatformContext platform_requests() const;
  voice::ListenContext listen() const;

  // The diagnostics area: the diagnostics state and the hang watchdog, which setup's first step
  // starts.
  const std::shared_ptr<telemetry::DiagnosticsComponent> diagnostics_component;
  // The settings area, which owns the store and Focus Mode below.
  const std::shared_ptr<settings::SettingsComponent> settings_component;
  const std::shared_ptr<AppDesktop> desktop;
  const std::shared_ptr<settings::SettingsStore> settings;
  const std::shared_ptr<settings::FocusModeState> focus_mode;
  const std::shared_ptr<LaunchState> launch = std::make_shared<LaunchState>();
  // The self-update area, which owns the pending update (a state object).
  const std::shared_ptr<updater::UpdaterComponent> updater_component;
  // The capture answers area: its state object (registered with the application), the OCR warm-up,
  // the performance log and the parsed project documents.
  const std::shared_ptr<capture_answers::CaptureAnswersComponent> capture_answers_component;
  // The windows area: the workspace's state, the onboarding and store-review state objects, the
  // window flows' state and the start-up fallbacks.
  const std::shared_ptr<windows::WindowsComponent> windows_component;
  // The account platform; setup creates its store ("setup_platform_store") into its cell.
  const std::shared_ptr<platform::PlatformComponent> platform_component;
  // The storage area, which owns the sessions store (a state object the session commands share).
  const std::shared_ptr<storage::StorageComponent> storage_component;
  // The context area; its presets store and picked files are registered as state objects.
  const std::shared_ptr<context::ContextComponent> context_component;
  const std::shared_ptr<context::ContextPresetsStore> context_presets;
  const std::shared_ptr<context::PickedFiles> picked_files;
  // The Listen answers, which the Listen area's sessions answer with.
  const std::shared_ptr<listen_answers::ListenAnswersComponent> listen_answers_component;
  // The Listen area; its store and the demo's preparation are registered as state objects.
  const std::shared_ptr<voice::VoiceComponent> voice_component;
  // The cloud actions; setup registers their store among the state objects.
  const std::shared_ptr<cloud_actions::CloudActionsComponent> cloud_actions_component;
  // The AI routing and own-key engine; its own-key store is registered with the application.
  const std::shared_ptr<ai::AiComponent> ai_component;

 private:
  appconfig::BuildConfiguration configuration_;
  TestBuildHooks hooks_;
  host::AppPaths paths_;
  async::Runtime* runtime_;
  std::unique_ptr<async::Sequence> background_;
  std::vector<std::shared_ptr<Component>> components_;
  std::vector<std::shared_ptr<Component>> exit_order_;
  std::vector<Command> commands_;
  std::unique_ptr<CommandRouter> router_;
  std::atomic<bool> stopped_{false};

  // Hands the Listen area what its sessions answer with (the Listen answers' port) and what runs
  // their cloud actions.
  void attach_listen_answers();
  // The Listen transcripts as the cloud actions read them.
  cloud_actions::TranscriptSource listen_transcripts() const;
};

// The shell of a running application (its state object). Stops the process when there is none.
Shell& shell_of(const framework::App& app);

// The answer batch of a recovered voice answer, built by the Listen answers' reading of the
// live-answer reply: the cloud-action area's voice_batch.
Result<json::Value> recovered_voice_batch(cloud_actions::ActionSnapshot snapshot,
                                          const cloud_actions::VoiceRecovery& recovery);

// The shell's own commands: quitting and the small system services, and the diagnostics commands.
std::vector<Command> shell_commands(Shell& shell);

}  // namespace kestro::app
