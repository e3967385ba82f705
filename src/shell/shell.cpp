#include "src/shell/shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "framework/addons/dialog.h"
#include "framework/addons/updater.h"
#include "src/ai/ai_commands.h"
#include "src/autopilot/autopilot_commands.h"
#include "src/autopilot/screen_capture.h"
#include "src/listen_answers/voice_decisions.h"
#include "src/autopilot/performance_log.h"
#include "src/autopilot/pdf_text.h"
#include "src/autopilot/pdf_probe_worker.h"
#include "src/cloud_actions/cloud_action_commands.h"
#include "src/voice/action_transcripts.h"
#include "src/voice/demo.h"
#include "src/context/context_component.h"
#include "src/names/names.h"
#include "src/names/version.h"
#include "framework/addons/opener.h"
#include "src/platform/account_commands.h"
#include "src/shell/account_deletion_host.h"
#include "src/shell/account_work_host.h"
#include "src/shell/autopilot_host.h"
#include "src/shell/listen_host.h"
#include "src/shell/diagnostics.h"
#include "src/shell/settings_host.h"
#include "src/shell/windows_host.h"
#include "src/shell/sessions_host.h"
#include "src/shell/setup.h"
#include "src/storage/sessions/session_commands.h"
#include "src/telemetry/watchdog.h"
#include "src/voice/cloud_transcription.h"
#include "src/voice/exit.h"
#include "src/voice/segmenter.h"
#include "src/voice/speech_workers.h"
#include "src/voice/stop.h"
#include "src/voice/voice_commands.h"
#include "src/settings/errors.h"
#include "src/windows/app_menu.h"
#include "src/windows/menu_bar.h"
#include "src/windows/window_commands.h"

namespace kestro::app {
namespace {

void append(std::vector<Command>& into, std::vector<Command> commands) {
  for (Command& command : commands) into.push_back(std::move(command));
}

// An area whose stores the shell builds over its paths and desktop: the component carries the
// area's commands, its stop and its exit bound.
class AreaComponent final : public Component {
 public:
  using Stop = std::function<void(std::chrono::milliseconds limit)>;
  AreaComponent(std::string_view name, std::vector<Command> commands, std::chrono::milliseconds bound = {},
                Stop stop = [](std::chrono::milliseconds) {})
      : name_(name), commands_(std::move(commands)), bound_(bound), stop_(std::move(stop)) {}

  std::string_view name() const override { return name_; }
  std::vector<Command> commands() override { return std::move(commands_); }
  void stop(std::chrono::milliseconds limit) override { stop_(limit); }
  std::chrono::milliseconds exit_bound() const override { return bound_; }

 private:
  std::string_view name_;
  std::vector<Command> commands_;  // handed out once, to the shell
  std::chrono::milliseconds bound_;
  Stop stop_;
};

// Exit bounds of the areas that have work to stop.
constexpr std::chrono::milliseconds kWatchdogExitBound =         // the cycle under way: a main-thread probe
    std::chrono::duration_cast<std::chrono::milliseconds>(telemetry::kMainThreadProbeWait);
constexpr std::chrono::milliseconds kPlatformExitBound{2'000};   // the start-up account task
constexpr std::chrono::milliseconds kWindowsExitBound{1'000};    // a start-up fallback's short body
constexpr std::chrono::milliseconds kSessionsExitBound{2'000};   // a queued sessions write
constexpr std::chrono::milliseconds kAutopilotExitBound{1'000};  // the queued performance-log lines
constexpr std::chrono::milliseconds kWarmupExitBound =           // the attempt's outcome, then its task
    2 * autopilot::kWarmupStopLimit;
constexpr std::chrono::milliseconds kVoiceExitBound =            // the listen workers, then the cloud end
    std::chrono::duration_cast<std::chrono::milliseconds>(voice::kSpeechWorkersExitBound + voice::kCloudEndExitBudget);
// A send of the sessions' diagnostics still under way at exit: its records stay queued on disk and
// go with the next send.
constexpr std::chrono::milliseconds kSessionTelemetryExitBound{1'000};

// The sessions' diagnostics records: queued under the data folder, sent to the account platform.
std::shared_ptr<voice::SessionTelemetry> make_session_telemetry(const std::filesystem::path& data_directory,
                                                                std::shared_ptr<platform::PlatformStoreCell> cell,
                                                                std::shared_ptr<voice::SegmenterPeaks> peaks,
                                                                async::Runtime& runtime) {
  voice::SessionTelemetryOptions options;
  options.data_directory = data_directory;
  options.platform = [cell = std::move(cell)] { return cell->get(); };
  options.peak_load = [peaks = std::move(peaks)] { return peaks->to_json(); };
  options.app_version = std::string(names::kVersion);
  options.runtime = &runtime;
  return std::make_shared<voice::SessionTelemetry>(std::move(options));
}

}  // namespace

// Self-update reaches the application's updater add-on and its restart.
class AppUpdaterHost final : public updater::UpdaterHost {
 public:
  void attach(const std::shared_ptr<framework::App>& app) {
    std::lock_guard lock(mutex_);
    app_ = app;
  }

  std::optional<framework::updater::Options> updater_options() override {
    auto app = this->app();
    if (!app) return std::nullopt;
    const framework::updater::Options* options = framework::updater::options(*app);
    if (options == nullptr) return std::nullopt;
    return *options;
  }

  void restart(const framework::updater::Updater& updater, const std::filesystem::path& executable) override {
    if (auto app = this->app()) updater.restart(*app, executable);
  }

 private:
  std::shared_ptr<framework::App> app() const {
    std::lock_guard lock(mutex_);
    return app_.lock();
  }

  mutable std::mutex mutex_;  // guards app_
  std::weak_ptr<framework::App> app_;
};

// The context file picker opens the dialogs add-on's panel.
class AppContextHost final : public context::ContextHost {
 public:
  explicit AppContextHost(std::shared_ptr<AppDesktop> desktop) : desktop_(std::move(desktop)) {}

  void pick_files(std::optional<std::string> window, std::vector<std::string> extensions,
                  std::function<void(Result<std::vector<std::filesystem::path>>)> done) override {
    auto app = desktop_->app();
    if (!app) return done(Err(std::string(host::kApplicationGone)));
    auto* dialogs = app->try_state<framework::dialog::Dialogs>();
    if (dialogs == nullptr) return done(Err(std::string(host::kApplicationGone)));
    framework::dialog::OpenFilesDialog dialog;
    dialog.filters.push_back({"Documents", std::move(extensions)});
    // The add-on looks the window up on the main thread and opens the panel on its own when the
    // window is gone.
    dialog.parent = std::move(window);
    dialogs->pick_files(std::move(dialog), std::move(done));
  }

 private:
  std::shared_ptr<AppDesktop> desktop_;
};

namespace {

// The context area over the desktop; its PDF probe runs in a worker process when `pdf_probe_worker`.
std::shared_ptr<context::ContextComponent> make_context(const std::filesystem::path& data_directory,
                                                        std::shared_ptr<AppDesktop> desktop, bool pdf_probe_worker,
                                                        async::Runtime& runtime) {
  context::project_context::PdfProbe probe = autopilot::pdf::has_text;
  if (pdf_probe_worker) {
    probe = [](const std::filesystem::path& pdf) { return autopilot::pdf_has_text_in_worker(pdf); };
  }
  return std::make_shared<context::ContextComponent>(data_directory, std::make_shared<AppContextHost>(std::move(desktop)),
                                                     std::move(probe), runtime);
}

}  // namespace

// ---- the desktop over the application object

void AppDesktop::attach(const std::shared_ptr<framework::App>& app) {
  std::lock_guard lock(mutex_);
  app_ = app;
}

std::shared_ptr<framework::App> AppDesktop::app() const {
  std::lock_guard lock(mutex_);
  return app_.lock();
}

Status AppDesktop::emit(std::string_view event, const json::Value& payload) {
  auto app = this->app();
  if (!app) return Err(host::kApplicationGone);
  Status sent = app->emit(std::string(event), payload);
  // The menu-bar items show the stored stealth and pin, and no menu here says when it opens:
  // every change of the settings document refreshes them (a reset is followed by its change).
  if (event == settings::kSettingsChangedEvent) {
    (void)app->post_to_main([weak = std::weak_ptr<framework::App>(app)] {
      auto app = weak.lock();
      if (auto* shell = app ? app->try_state<Shell>() : nullptr) windows::refresh_menu_bar_items(shell->windows());
    });
  }
  return sent;
}

Status AppDesktop::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  auto app = this->app();
  if (!app) return Err(host::kApplicationGone);
  return app->emit_to(std::string(label), std::string(event), payload);
}

Status AppDesktop::post_to_main(std::function<void()> task) {
  auto app = this->app();
  if (!app) return Err(host::kApplicationGone);
  return app->post_to_main(std::move(task));
}

void AppDesktop::exit(int code) {
  if (auto app = this->app()) app->exit(code);
}

void AppDesktop::restart(std::optional<std::string> executable) {
  if (auto app = this->app()) app->restart(std::move(executable));
}

std::shared_ptr<framework::Window> AppDesktop::window(std::string_view label) {
  auto app = this->app();
  return app ? app->get_window(label) : nullptr;
}

std::vector<std::shared_ptr<framework::Window>> AppDesktop::windows() {
  auto app = this->app();
  return app ? app->windows() : std::vector<std::shared_ptr<framework::Window>>{};
}

Result<std::shared_ptr<framework::Window>> AppDesktop::create_window(const framework::WindowConfig& config) {
  auto app = this->app();
  if (!app) return Err(host::kApplicationGone);
  return app->create_window(config);
}

framework::Theme AppDesktop::theme() {
  auto app = this->app();
  return app ? app->theme() : framework::Theme::kLight;
}

void AppDesktop::set_theme(std::optional<framework::Theme> theme) {
  if (auto app = this->app()) app->set_theme(theme);
}

// ---- the own-key engine's vendors

namespace {

OwnKeyVendors own_key_vendors(const TestBuildHooks& hooks) {
  OwnKeyVendors vendors;
  if (hooks.adjust_own_key_vendors) hooks.adjust_own_key_vendors(vendors);
  return vendors;
}

// The capture store's client of own-key completion requests.
http::ClientOptions completion_client_options(const TestBuildHooks& hooks) {
  http::ClientOptions options = autopilot::completion_client_options();
  options.trusted_ca_pem = own_key_vendors(hooks).trusted_ca_pem;
  return options;
}

ai::ModelListAccess model_list_access(const TestBuildHooks& hooks) {
  const OwnKeyVendors vendors = own_key_vendors(hooks);
  ai::ModelListAccess access;
  access.hosts = vendors.hosts;
  access.http.trusted_ca_pem = vendors.trusted_ca_pem;
  return access;
}

}  // namespace

// ---- the shell

Shell::Shell(host::AppPaths paths, async::Runtime& runtime, bool pdf_probe_worker,
             appconfig::BuildConfiguration configuration, TestBuildHooks hooks)
    : settings_component(std::make_shared<settings::SettingsComponent>(paths.data_directory)),
      desktop(std::make_shared<AppDesktop>()),
      settings(settings_component->store()),
      focus_mode(settings_component->focus_mode()),
      autopilot(std::make_shared<autopilot::AutopilotStore>(completion_client_options(hooks))),
      sessions_store(std::make_shared<storage::SessionsStore>(runtime)),
      context_component(make_context(paths.data_directory, desktop, pdf_probe_worker, runtime)),
      context_presets(context_component->presets()),
      picked_files(context_component->picked_files()),
      voice(std::make_shared<voice::VoiceStore>(runtime)),
      byok(std::make_shared<ai::ByokStore>(model_list_access(hooks))),
      configuration_(configuration),
      hooks_(hooks),
      paths_(std::move(paths)),
      runtime_(&runtime),
      updater_host_(std::make_shared<AppUpdaterHost>()),
      menu_host_(std::make_shared<AppMenuHost>(desktop)),
      permissions_(native_permission_checks()),
      fallbacks_(std::make_shared<async::TaskScope>(runtime, "windows")),
      captures_(std::make_shared<async::TaskScope>(runtime, "autopilot")),
      listen_tasks_(std::make_shared<async::TaskScope>(runtime, "voice")),
      background_(std::make_unique<async::Sequence>(runtime, "shell")),
      listen_startup_(std::make_shared<voice::StartupTimings>(
          [](json::Value event) { autopilot::append_performance_event(std::move(event)); })),
      listen_peaks_(std::make_shared<voice::SegmenterPeaks>()),
      listen_rejected_parts_(std::make_shared<voice::RejectedParts>()),
      listen_telemetry_(make_session_telemetry(paths_.data_directory, platform_store, listen_peaks_, runtime)),
      listen_answers_(std::make_shared<listen_answers::ListenAnswers>(listen_answers::AnswerSources{
          [contexts = context_resources()](std::string project_id) {
            return context::effective_project_context(contexts, std::move(project_id));
          },
          &autopilot::material_cache(),
          [](json::Value event) { autopilot::append_performance_event(std::move(event)); }})) {
  settings_component->attach(std::make_shared<AppSettingsHost>(desktop, windows()));
  // Start order: an area after the areas it depends on; stopped in the exit order below.
  auto diagnostics_area = std::make_shared<AreaComponent>(
      "diagnostics", std::vector<Command>{}, kWatchdogExitBound,
      [](std::chrono::milliseconds) { telemetry::production::stop_hang_watchdog(); });
  auto storage_area = std::make_shared<AreaComponent>(
      "storage", storage::commands(sessions()), kSessionsExitBound,
      [store = sessions_store](std::chrono::milliseconds limit) { (void)store->stop(limit); });
  auto updater_area = std::make_shared<AreaComponent>("updater", updater::commands(updater()));
  autopilot::AutopilotContext capture;
  capture.store = autopilot;
  capture.data_directory = paths_.data_directory;
  capture.host = std::make_shared<AppAutopilotHost>(desktop, settings, platform(), paths_.identifier,
                                                    context_resources(), ai::ByokContext{platform(), byok, configuration_},
                                                    autopilot);
  capture.scope = captures_;
  capture.warmup = ocr_warmup;
  std::shared_ptr<autopilot::InteractiveCaptures> interactive = capture.captures;
  auto autopilot_area = std::make_shared<AreaComponent>(
      "autopilot", autopilot::commands(std::move(capture)), kAutopilotExitBound,
      [captures = captures_, interactive](std::chrono::milliseconds limit) {
        // A selection the user never finishes would hold its capture job to the end.
        (void)interactive->cancel();
        (void)captures->close(limit);
        (void)autopilot::close_performance_log(limit);
      });
  auto windows_area = std::make_shared<AreaComponent>(
      "windows", windows::commands(windows()), kWindowsExitBound,
      [scope = fallbacks_](std::chrono::milliseconds limit) { (void)scope->close(limit); });
  auto platform_area = std::make_shared<AreaComponent>(
      "platform", platform::commands(platform()), kPlatformExitBound,
      [cell = platform_store](std::chrono::milliseconds limit) {
        if (auto store = cell->get()) store->stop(limit);
      });
  auto voice_area = std::make_shared<AreaComponent>(
      "voice",
      voice::commands(listen(), std::make_shared<AppListenStartHost>(
                                    platform(), context_resources(),
                                    windows::OnboardingContext{desktop, paths_.data_directory, onboarding, permissions_},
                                    paths_.data_directory, demo)),
      kVoiceExitBound,
      [listen = listen()](std::chrono::milliseconds limit) {
        voice::stop_workers_before_exit(listen);
        // An end still running after its budget is given up here; the marker closes it next time.
        (void)listen.tasks->close(limit);
        // Last, the diagnostics sends, the final records of the ends above among them: what is not
        // sent stays queued on disk.
        (void)listen.cloud.voice.telemetry->stop(kSessionTelemetryExitBound);
      });
  auto cloud_actions_area = std::make_shared<AreaComponent>(
      "cloud_actions",
      cloud_actions::commands(cloud_actions::CloudActionsContext{platform(), cloud_action_store,
                                                                 voice::action_transcripts(voice->transcripts()),
                                                                 sessions_store, recovered_voice_batch}));
  auto ai_area = std::make_shared<AreaComponent>(
      "ai", ai::commands(ai::AiContext{platform(), byok, configuration_}));
  components_ = {diagnostics_area, storage_area,   settings_component, context_component,
                 updater_area,     autopilot_area, windows_area,       platform_area,
                 voice_area,       cloud_actions_area, ai_area};
  // The exit stops the hang watchdog first, so that the bounded waits after it are never taken for
  // a hung main thread; then the OCR warm-up worker and the listen workers, in that order; then the
  // other areas from the last started to the first.
  auto warmup_worker = std::make_shared<AreaComponent>(
      "ocr_warmup", std::vector<Command>{}, kWarmupExitBound,
      [warmup = ocr_warmup](std::chrono::milliseconds) { warmup->stop(); });
  exit_order_ = {diagnostics_area, warmup_worker, voice_area};
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (std::find(exit_order_.begin(), exit_order_.end(), *it) == exit_order_.end()) exit_order_.push_back(*it);
  }

  // The router's list, in the order the areas were added to it before they were components.
  append(commands_, settings_component->commands());
  append(commands_, updater_area->commands());
  append(commands_, shell_commands(*this));
  append(commands_, storage_area->commands());
  append(commands_, platform_area->commands());
  append(commands_, context_component->commands());
  append(commands_, voice_area->commands());
  append(commands_, cloud_actions_area->commands());
  append(commands_, ai_area->commands());
  append(commands_, autopilot_area->commands());
  append(commands_, windows_area->commands());
  router_ = std::make_unique<CommandRouter>(commands_, runtime);
}

Result<std::shared_ptr<Shell>> Shell::create(std::string_view identifier, const host::Environment& environment,
                                             async::Runtime& runtime, bool pdf_probe_worker,
                                             appconfig::BuildConfiguration configuration, TestBuildHooks hooks) {
  auto paths = KESTRO_TRY(host::resolve_app_paths(identifier, environment));
  return std::make_shared<Shell>(std::move(paths), runtime, pdf_probe_worker, configuration, std::move(hooks));
}

Status Shell::start() {
  for (const auto& component : components_) {
    if (Status started = component->start(); !started.ok()) {
      return Err(std::string(component->name()) + ": " + started.error());
    }
  }
  return {};
}

void Shell::stop() {
  if (stopped_.exchange(true)) return;
  for (const auto& component : exit_order_) component->stop(component->exit_bound());
  (void)router_->close(Shell::kRouterExitBound);
  (void)background_->close(Shell::kBackgroundExitBound);
}

void Shell::attach(framework::App& app) {
  auto handle = app.shared_from_this();
  desktop->attach(handle);
  updater_host_->attach(handle);
}

void Shell::install_app_menu(framework::AppBuilder& builder, const std::shared_ptr<Shell>& shell) {
  builder.menu([workspace = shell->workspace](framework::App&) { return windows::build_app_menu(*workspace); })
      .on_menu_event([weak = std::weak_ptr<Shell>(shell)](framework::App&, const std::string& id) {
        if (auto shell = weak.lock()) windows::on_app_menu_event(shell->windows(), id);
      });
}

framework::CommandHandler Shell::handler(std::shared_ptr<Shell> shell) {
  return [shell = std::move(shell)](framework::Invocation& call) { return shell->router().route(call); };
}

AppearanceContext Shell::appearance() const { return {desktop, settings, focus_mode}; }

windows::WindowsContext Shell::windows() const {
  return {appearance(), workspace, ocr_warmup, menu_host_,
          windows::OnboardingContext{desktop, paths_.data_directory, onboarding, permissions_}, fallbacks_};
}

settings::SettingsContext Shell::settings_context() const { return settings_component->context(); }

updater::UpdaterContext Shell::updater() const { return {updater_host_, pending_update, paths_.cache_directory}; }

context::ContextResources Shell::context_resources() const { return context_component->resources(); }

platform::PlatformContext Shell::platform_requests() const {
  auto emit = [desktop = desktop](std::string_view event, const json::Value& payload) {
    return desktop->emit(event, payload);
  };
  std::function<Status(std::string_view url)> open_url = hooks_.open_account_browser;
  if (!open_url) {
    auto opener = std::shared_ptr<framework::opener::Opener>(framework::opener::make_system_opener());
    open_url = [opener](std::string_view url) { return opener->open_url(url); };
  }
  auto present = [desktop = desktop] {
    (void)desktop->post_to_main([desktop] {
      if (auto main = desktop->window(names::kMainWindow)) {
        (void)main->show();
        (void)main->focus();
      }
    });
  };
  platform::PlatformContext context{platform_store, paths_.data_directory, emit, open_url, present};
  return context;
}

platform::PlatformContext Shell::platform() const {
  platform::PlatformContext context = platform_requests();
  context.account_work =
      std::make_shared<AppAccountWorkHost>(cloud_action_store, autopilot->running_analysis(), listen());
  context.deletion = std::make_shared<AppAccountDeletionHost>(
      voice, [sessions = sessions()] { return std::optional<storage::SessionsContext>(sessions); });
  return context;
}

voice::ListenContext Shell::listen() const {
  voice::ListenContext context;
  context.cloud.voice.store = voice;
  context.cloud.voice.emit = [desktop = desktop](std::string_view event, const json::Value& payload) {
    return desktop->emit(event, payload);
  };
  context.emit_to_main = [desktop = desktop](std::string_view event, const json::Value& payload) {
    return desktop->emit_to(names::kMainWindow, event, payload);
  };
  context.cloud.voice.platform_configured = [cell = platform_store] {
    auto store = cell->get();
    return store && store->load_config().ok();
  };
  context.cloud.platform = [cell = platform_store] { return cell->get(); };
  context.data_directory = [directory = paths_.data_directory] { return Result<std::filesystem::path>(directory); };
  context.tasks = listen_tasks_;
  context.startup = listen_startup_;
  context.segmenter_peaks = listen_peaks_;
  context.rejected_parts = listen_rejected_parts_;
  context.cloud.voice.telemetry = listen_telemetry_;
  context.answers = listen_answers_;
  context.execute = voice::owned_executor(cloud_actions::CloudActionsContext{
      platform_requests(), cloud_action_store, voice::action_transcripts(voice->transcripts()), sessions_store,
      recovered_voice_batch});
  context.release_before_exit = [](std::chrono::nanoseconds bound) { return voice::release_before_exit(bound); };
  context.demo = demo;
  return context;
}

Result<json::Value> recovered_voice_batch(cloud_actions::ActionSnapshot snapshot,
                                          const cloud_actions::VoiceRecovery& recovery) {
  auto batch = listen_answers::cloud_voice_batch(std::move(snapshot),
                                                 voice::DetectedVoiceQuestion{recovery.note_title, recovery.question});
  if (!batch.ok()) return Err(std::move(batch).error());
  return json::to_value(*batch);
}

storage::SessionsContext Shell::sessions() const {
  return {paths_.data_directory, sessions_store, std::make_shared<AppSessionsHost>(desktop, voice, paths_.data_directory)};
}

Shell& shell_of(const framework::App& app) {
  auto* shell = app.try_state<Shell>();
  if (shell == nullptr) {
    std::fprintf(stderr, "kestro: the application has no shell\n");
    std::abort();
  }
  return *shell;
}

}  // namespace kestro::app
