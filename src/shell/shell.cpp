/*
 * Builds the areas of the application and joins them over one desktop, which reaches the
 * application object through a weak pointer. The constructor works in two passes: it first creates
 * the components, then attaches the hosts that need several of them at once, and finally fixes the
 * start order, the exit order and the command list. attach() must hand over the application before
 * the desktop can act; until then the desktop behaves as if the application were gone. start()
 * stops at the first failing component, and stop() does its work once, however often it is called.
 */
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
#include "src/listen_answers/voice_decisions.h"
#include "src/capture_answers/pdf_text.h"
#include "src/capture_answers/pdf_probe_worker.h"
#include "src/cloud_actions/cloud_action_commands.h"
#include "src/voice/cloud/action_pacing.h"
#include "src/voice/transcripts/action_transcripts.h"
#include "src/voice/demo/demo.h"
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
#include "src/settings/errors.h"
#include "src/windows/app_menu.h"
#include "src/windows/menu_bar.h"
#include "src/windows/window_commands.h"

namespace kestro::app {
namespace {

// Keeps the order of `commands`, so the order of the append calls in the constructor is the order
// of the router's list.
void append(std::vector<Command>& into, std::vector<Command> commands) {
  for (Command& command : commands) into.push_back(std::move(command));
}

// What the Listen area reaches of the application: the desktop's events, the account platform's
// store, the data folder and the performance log.
voice::VoicePorts listen_ports(const std::shared_ptr<AppDesktop>& desktop,
                               std::shared_ptr<platform::PlatformStoreCell> cell,
                               const std::filesystem::path& data_directory,
                               std::function<void(json::Value)> performance_event) {
  voice::VoicePorts ports;
  // The closures own the desktop, not the application, so ports kept for a long time do not delay
  // the application's end; an emit after it returns kApplicationGone.
  ports.emit = [desktop](std::string_view event, const json::Value& payload) { return desktop->emit(event, payload); };
  ports.emit_to_main = [desktop](std::string_view event, const json::Value& payload) {
    return desktop->emit_to(names::kMainWindow, event, payload);
  };
  // The cell is read at each call. The account store is created during setup, long after these
  // ports are built, so a value taken here would be empty.
  ports.platform = [cell = std::move(cell)] { return cell->get(); };
  ports.data_directory = data_directory;
  ports.performance_event = std::move(performance_event);
  ports.app_version = std::string(names::kVersion);
  return ports;
}

}  // namespace

// Self-update reaches the application's updater add-on and its restart.
class AppUpdaterHost final : public updater::UpdaterHost {
 public:
  explicit AppUpdaterHost(std::shared_ptr<AppDesktop> desktop) : desktop_(std::move(desktop)) {}

  std::optional<framework::updater::Options> updater_options() override {
    auto app = this->app();
    // No application and no updater options give the same answer, nullopt. Otherwise the options
    // are copied out, because the application is held only until this call returns.
    if (!app) return std::nullopt;
    const framework::updater::Options* options = framework::updater::options(*app);
    if (options == nullptr) return std::nullopt;
    return *options;
  }

  void restart(const framework::updater::Updater& updater, const std::filesystem::path& executable) override {
    // The strong reference lives through the whole if statement, so the application cannot be
    // destroyed while the restart is being asked for. Once it is gone the request is dropped
    // silently.
    if (auto app = this->app()) updater.restart(*app, executable);
  }

 private:
  std::shared_ptr<framework::App> app() const { return desktop_->app(); }

  std::shared_ptr<AppDesktop> desktop_;
};

// The context file picker opens the dialogs add-on's panel.
class AppContextHost final : public context::ContextHost {
 public:
  explicit AppContextHost(std::shared_ptr<AppDesktop> desktop) : desktop_(std::move(desktop)) {}

  // `done` gets its answer on each path: at once and on the caller's thread when the application
  // or its dialogs are missing, otherwise through the add-on it is handed to. A caller must
  // therefore be ready for `done` to run before pick_files returns, and should not hold a lock
  // that `done` takes.
  void pick_files(std::optional<std::string> window, std::vector<std::string> extensions,
                  std::function<void(Result<std::vector<std::filesystem::path>>)> done) override {
    auto app = desktop_->app();
    if (!app) return done(Err(std::string(host::kApplicationGone)));
    auto* dialogs = app->try_state<framework::dialog::Dialogs>();
    // A missing dialogs add-on is reported with the same error as a missing application, so
    // callers have one case to handle.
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
  // By default the probe reads the PDF inside this process. The worker variant belongs with an
  // executable that takes the worker role at start-up: run() checks for that role before it builds
  // the application, and sets the flag for it.
  context::project_context::PdfProbe probe = capture_answers::pdf::has_text;
  if (pdf_probe_worker) {
    probe = [](const std::filesystem::path& pdf) { return capture_answers::pdf_has_text_in_worker(pdf); };
  }
  return std::make_shared<context::ContextComponent>(data_directory, std::make_shared<AppContextHost>(std::move(desktop)),
                                                     std::move(probe), runtime);
}

}  // namespace

// ---- the desktop over the application object

void AppDesktop::attach(const std::shared_ptr<framework::App>& app) {
  // The mutex guards the pointer because the desktop is used from several threads. The pointer is
  // weak because the application keeps the shell among its states and the shell owns this desktop;
  // a strong one would close the circle and neither would be destroyed.
  ThreadLock lock(mutex_);
  app_ = app;
}

// Gives the caller a strong reference, or null before attach() and after the application's end.
// The lock is released on return, so calls on the application run without it and may come back
// into the desktop without deadlock.
std::shared_ptr<framework::App> AppDesktop::app() const {
  ThreadLock lock(mutex_);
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
      // The queued task holds the application weakly and checks again when it runs, since the
      // application may end in between. It uses try_state instead of shell_of, which would abort
      // the process if the shell were missing.
      auto app = weak.lock();
      if (auto* shell = app ? app->try_state<Shell>() : nullptr) windows::refresh_menu_bar_items(shell->windows());
    });
  }
  // The result is that of the event alone; a menu refresh that could not be posted is not
  // reported.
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
  // Asking an application that is already gone to exit does nothing; there is no error to return,
  // and restart() below behaves the same way.
  if (auto app = this->app()) app->exit(code);
}

void AppDesktop::restart(std::optional<std::string> executable) {
  if (auto app = this->app()) app->restart(std::move(executable));
}

std::shared_ptr<framework::Window> AppDesktop::window(std::string_view label) {
  auto app = this->app();
  // Null has two meanings here, no such window or no application, and callers cannot tell them
  // apart.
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
  // Without an application the answer is the light theme, so callers always have a theme to work
  // with.
  return app ? app->theme() : framework::Theme::kLight;
}

void AppDesktop::set_theme(std::optional<framework::Theme> theme) {
  if (auto app = this->app()) app->set_theme(theme);
}

// ---- the own-key engine's vendors

namespace {

// The vendors are built anew on each call, and the test hook runs each time. The completion client
// and the model lists each make their own call, so a hook must give the same answer every time for
// the two to agree.
OwnKeyVendors own_key_vendors(const TestBuildHooks& hooks) {
  OwnKeyVendors vendors;
  if (hooks.adjust_own_key_vendors) hooks.adjust_own_key_vendors(vendors);
  return vendors;
}

// The capture store's client of own-key completion requests.
http::ClientOptions completion_client_options(const TestBuildHooks& hooks) {
  // Starts from the capture area's own options and replaces the trusted CA alone.
  http::ClientOptions options = capture_answers::completion_client_options();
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

// What the account commands need of the desktop.
platform::PlatformPorts platform_ports(const std::filesystem::path& data_directory, std::shared_ptr<AppDesktop> desktop,
                                       const TestBuildHooks& hooks) {
  auto emit = [desktop](std::string_view event, const json::Value& payload) { return desktop->emit(event, payload); };
  // A hook given by a test build takes the place of the browser entirely, and the system opener is
  // then never made.
  std::function<Status(std::string_view url)> open_url = hooks.open_account_browser;
  if (!open_url) {
    // Held by shared_ptr because a std::function target must be copyable; the copies of the port
    // then share one opener.
    auto opener = std::shared_ptr<framework::opener::Opener>(framework::opener::make_system_opener());
    open_url = [opener](std::string_view url) { return opener->open_url(url); };
  }
  // May be called from a thread other than the main one. The window is looked up inside the posted
  // task, so one that closes while the task waits is simply skipped.
  auto present = [desktop] {
    (void)desktop->post_to_main([desktop] {
      if (auto main = desktop->window(names::kMainWindow)) {
        (void)main->show();
        (void)main->focus();
      }
    });
  };
  return platform::PlatformPorts{data_directory, emit, open_url, present};
}

}  // namespace

// ---- the shell

Shell::Shell(host::AppPaths paths, async::Runtime& runtime, bool pdf_probe_worker,
             appconfig::BuildConfiguration configuration, TestBuildHooks hooks,
             std::shared_ptr<telemetry::DiagnosticsComponent> diagnostics)
    : diagnostics_component(diagnostics ? std::move(diagnostics) : std::make_shared<telemetry::DiagnosticsComponent>()),
      settings_component(std::make_shared<settings::SettingsComponent>(paths.data_directory)),
      desktop(std::make_shared<AppDesktop>()),
      settings(settings_component->store()),
      focus_mode(settings_component->focus_mode()),
      updater_component(std::make_shared<updater::UpdaterComponent>(std::make_shared<AppUpdaterHost>(desktop),
                                                                     paths.cache_directory)),
      capture_answers_component(std::make_shared<capture_answers::CaptureAnswersComponent>(
          completion_client_options(hooks), paths.data_directory, runtime)),
      windows_component(std::make_shared<windows::WindowsComponent>(
          windows::WindowsPorts{{desktop, settings, focus_mode, nullptr},
                                [warmup = capture_answers_component->warmup()] {
                                  (void)warmup->schedule_text_recognition_warm_up();
                                },
                                std::make_shared<AppMenuHost>(desktop),
                                native_permission_checks(),
                                paths.data_directory},
          runtime)),
      platform_component(
          std::make_shared<platform::PlatformComponent>(platform_ports(paths.data_directory, desktop, hooks))),
      storage_component(std::make_shared<storage::StorageComponent>(paths.data_directory, runtime)),
      context_component(make_context(paths.data_directory, desktop, pdf_probe_worker, runtime)),
      context_presets(context_component->presets()),
      picked_files(context_component->picked_files()),
      listen_answers_component(std::make_shared<listen_answers::ListenAnswersComponent>(
          listen_answers::ListenAnswersPorts{context_resources(), capture_answers_component->materials(),
                                             capture_answers_component->performance_sink()})),
      voice_component(std::make_shared<voice::VoiceComponent>(
          runtime, listen_ports(desktop, platform_component->store_cell(), paths.data_directory,
                                capture_answers_component->performance_sink()))),
      cloud_actions_component(std::make_shared<cloud_actions::CloudActionsComponent>(runtime)),
      ai_component(std::make_shared<ai::AiComponent>(model_list_access(hooks), configuration, runtime)),
      configuration_(configuration),
      hooks_(hooks),
      paths_(std::move(paths)),
      runtime_(&runtime),
      background_(std::make_unique<async::Sequence>(runtime, "shell")) {
  // The settings host could not be given to the component's constructor: it needs the window
  // context, whose component is itself built from the settings store. Attaching it here, with both
  // in existence, breaks that circle.
  settings_component->attach(std::make_shared<AppSettingsHost>(desktop, windows()));
  // From here on paths_ must be used; the `paths` parameter was moved into it by the initializer
  // list.
  storage_component->attach(
      std::make_shared<AppSessionsHost>(desktop, voice_component->store(), paths_.data_directory));
  // The Listen answers first: every listen context handed out below carries them.
  attach_listen_answers();
  // The closure carries a copy of the sessions context and always returns it filled, so the
  // optional is never empty for this host.
  platform_component->attach(
      std::make_shared<AppAccountWorkHost>(cloud_actions_component->store(),
                                           capture_answers_component->store()->running_analysis(), listen()),
      std::make_shared<AppAccountDeletionHost>(
          voice_component->store(),
          [sessions = sessions()] { return std::optional<storage::SessionsContext>(sessions); }));
  // platform() is asked for here and below, after the account component has received its hosts
  // above.
  cloud_actions_component->attach(cloud_actions::CloudActionsPorts{
      platform(), listen_transcripts(), storage_component->store(), recovered_voice_batch});
  ai_component->attach(platform());
  // Follows the AI component's attach because this host takes that component's context.
  capture_answers_component->attach(std::make_shared<AppAutopilotHost>(
      desktop, settings, platform(), paths_.identifier, context_resources(), ai_component->context(),
      capture_answers_component->store(), capture_answers_component->performance_sink()));
  voice_component->attach(std::make_shared<AppListenStartHost>(platform(), context_resources(),
                                                              windows_component->onboarding_context(),
                                                              paths_.data_directory, voice_component->demo()));
  // Start order: an area after the areas it depends on; stopped in the exit order below.
  components_ = {diagnostics_component, storage_component, settings_component, context_component,
                 updater_component, capture_answers_component, windows_component, platform_component,
                 listen_answers_component, voice_component, cloud_actions_component, ai_component};
  // The exit stops the hang watchdog first, so that the bounded waits after it are never taken for
  // a hung main thread; then the OCR warm-up worker and the listen workers, in that order; then the
  // other areas from the last started to the first.
  exit_order_ = {diagnostics_component, capture_answers_component->warmup_component(), voice_component};
  // Goes through components_ backwards and adds what the list lacks. After the three entries above
  // come AI and cloud actions; voice is passed over as already listed; then follow listen answers,
  // platform, windows, capture answers, updater, context, settings and storage, and diagnostics is
  // passed over. The warm-up component is not among the twelve started, so thirteen are stopped.
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (std::find(exit_order_.begin(), exit_order_.end(), *it) == exit_order_.end()) exit_order_.push_back(*it);
  }

  // The router's list, in the order the areas were added to it before they were components.
  append(commands_, settings_component->commands());
  append(commands_, updater_component->commands());
  // Receives this shell while router_ is still null, so building these commands must not touch the
  // router.
  append(commands_, shell_commands(*this));
  append(commands_, storage_component->commands());
  append(commands_, platform_component->commands());
  append(commands_, context_component->commands());
  append(commands_, voice_component->commands());
  append(commands_, cloud_actions_component->commands());
  append(commands_, ai_component->commands());
  append(commands_, capture_answers_component->commands());
  append(commands_, windows_component->commands());
  // Made last, when the command list is complete.
  router_ = std::make_unique<CommandRouter>(commands_, runtime);
}

Result<std::shared_ptr<Shell>> Shell::create(std::string_view identifier, const host::Environment& environment,
                                             async::Runtime& runtime, bool pdf_probe_worker,
                                             appconfig::BuildConfiguration configuration, TestBuildHooks hooks,
                                             std::shared_ptr<telemetry::DiagnosticsComponent> diagnostics) {
  // Resolving the paths can fail and a constructor cannot return an error, so it is done here,
  // before a shell exists.
  auto paths = KESTRO_TRY(host::resolve_app_paths(identifier, environment));
  return std::make_shared<Shell>(std::move(paths), runtime, pdf_probe_worker, configuration, std::move(hooks),
                                 std::move(diagnostics));
}

// Components start in the order of components_, and the first failure ends the loop: a component
// named "x" failing with "disk full" gives "x: disk full". Those started before it keep running
// until stop() is called.
Status Shell::start() {
  for (const auto& component : components_) {
    if (Status started = component->start(); !started.ok()) {
      return Err(std::string(component->name()) + ": " + started.error());
    }
  }
  return {};
}

void Shell::stop() {
  // The first caller does the work. A second one returns at once, possibly while the first is
  // still waiting, so returning from here does not prove that the shell has stopped.
  if (stopped_.exchange(true)) return;
  // The components are stopped one by one, each with its own bound, so the longest wait is the sum
  // of the bounds and not the largest of them. The list was fixed in the constructor, so after a
  // failed start it also names components that never started, and their stop must accept that. The
  // router and the background sequence close afterwards.
  for (const auto& component : exit_order_) component->stop(component->exit_bound());
  (void)router_->close(Shell::kRouterExitBound);
  (void)background_->close(Shell::kBackgroundExitBound);
}

void Shell::attach(framework::App& app) {
  // shared_from_this requires that a shared_ptr already owns the application, so this cannot be
  // called from the application's own constructor.
  auto handle = app.shared_from_this();
  desktop->attach(handle);
}

// The menu builder owns just the workspace state and the event handler holds the shell weakly, so
// the callbacks kept by the framework do not extend the shell's life. A menu event that arrives
// after the shell is gone is ignored.
void Shell::install_app_menu(framework::AppBuilder& builder, const std::shared_ptr<Shell>& shell) {
  builder
      .menu([workspace = shell->windows_component->workspace()](framework::App&) {
        return windows::build_app_menu(*workspace);
      })
      .on_menu_event([weak = std::weak_ptr<Shell>(shell)](framework::App&, const std::string& id) {
        if (auto shell = weak.lock()) windows::on_app_menu_event(shell->windows(), id);
      });
}

framework::CommandHandler Shell::handler(std::shared_ptr<Shell> shell) {
  // Unlike the menu callbacks, this handler owns the shell: it stays alive for as long as the
  // framework keeps the handler, so a call can be routed at any time until then.
  return [shell = std::move(shell)](framework::Invocation& call) { return shell->router().route(call); };
}

// This and the accessors below ask the component on each call and keep nothing themselves, so a
// context fetched after an attach can differ from one fetched before it.
AppearanceContext Shell::appearance() const { return windows_component->appearance(); }

windows::WindowsContext Shell::windows() const { return windows_component->context(); }

settings::SettingsContext Shell::settings_context() const { return settings_component->context(); }

updater::UpdaterContext Shell::updater() const { return updater_component->context(); }

// Already called in the constructor's initializer list, for the Listen answers' ports. Members are
// initialized in the order the class declares them, so context_component has to be declared before
// listen_answers_component.
context::ContextResources Shell::context_resources() const { return context_component->resources(); }

// The Listen executor is given this context and not platform(), as it is built before the account
// component has its hosts.
platform::PlatformContext Shell::platform_requests() const { return platform_component->requests(); }

platform::PlatformContext Shell::platform() const { return platform_component->context(); }

voice::ListenContext Shell::listen() const { return voice_component->listen(); }

cloud_actions::TranscriptSource Shell::listen_transcripts() const {
  return voice::action_transcripts(voice_component->store()->transcripts());
}

void Shell::attach_listen_answers() {
  // Joins the two directions in one call: the port through which Listen reaches its answers, and
  // an executor that runs cloud actions with a context of its own. That context is assembled here
  // because the cloud-actions component gets its ports later in the constructor.
  voice_component->attach_answers(
      listen_answers_component->port(),
      voice::owned_executor(cloud_actions::CloudActionsContext{platform_requests(), cloud_actions_component->store(),
                                                               listen_transcripts(), storage_component->store(),
                                                               recovered_voice_batch}));
}

// Turns the snapshot of a recovered voice action back into a batch, using the note title and the
// question kept with it as the detected question. It is a free function without state, so both
// users of the cloud-action ports can be given the same one.
Result<json::Value> recovered_voice_batch(cloud_actions::ActionSnapshot snapshot,
                                          const cloud_actions::VoiceRecovery& recovery) {
  auto batch = listen_answers::cloud_voice_batch(std::move(snapshot),
                                                 voice::DetectedVoiceQuestion{recovery.note_title, recovery.question});
  // A batch that could not be built returns its error here, before the conversion to JSON.
  return json::to_value(KESTRO_TRY(std::move(batch)));
}

storage::SessionsContext Shell::sessions() const { return storage_component->context(); }

Shell& shell_of(const framework::App& app) {
  auto* shell = app.try_state<Shell>();
  // A reference cannot express absence, so a missing shell ends the process with a message. Code
  // that may run without a shell has to use try_state, as AppDesktop::emit does.
  if (shell == nullptr) {
    std::fprintf(stderr, "kestro: the application has no shell\n");
    std::abort();
  }
  return *shell;
}

}  // namespace kestro::app
