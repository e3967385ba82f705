#include "src/shell/application.h"

#include <malloc.h>

#include <cstdio>
#include <optional>
#include <string>
#include <span>
#include <utility>

#include "base/async/runtime.h"
#include "framework/addons/autostart.h"
#include "framework/addons/deep_link.h"
#include "framework/addons/dialog.h"
#include "framework/addons/global_shortcut.h"
#include "framework/addons/opener.h"
#include "framework/addons/os_info.h"
#include "framework/addons/single_instance.h"
#include "framework/addons/tray.h"
#include "framework/addons/updater.h"
#include "framework/assets.h"
#include "src/appconfig/app_config.h"
#include "src/appconfig/context_thread.h"
#include "src/appconfig/window_permissions.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/capture_answers/pdf_text_worker.h"
#include "src/context/context_presets_store.h"
#include "src/context/picked_files.h"
#include "src/deployment/deployment.h"
#include "src/documents/material_cache.h"
#include "src/shell/diagnostics.h"
#include "src/shell/error_reporting_addon.h"
#include "src/shell/event_handlers.h"
#include "src/shell/process_modes.h"
#include "src/shell/setup.h"
#include "src/shell/shell.h"
#include "src/shell/webview_health.h"
#include "src/storage/local_storage.h"
#include "src/storage/sessions/sessions_store.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/startup_steps.h"
#include "src/voice/session/voice_store.h"
#include "src/windows/onboarding_store.h"
#include "ui/embedded_assets.h"

namespace kestro::app {
namespace {

namespace autostart = framework::autostart;
namespace deep_link = framework::deep_link;
namespace dialog = framework::dialog;
namespace global_shortcut = framework::global_shortcut;
namespace opener = framework::opener;
namespace os = framework::os;
namespace single_instance = framework::single_instance;
namespace tray = framework::tray;

// The URL schemes of the deep-link section of the built-in configuration.
std::vector<std::string> deep_link_schemes(const appconfig::AppContext& context) {
  std::vector<std::string> schemes;
  const auto section = context.plugins.find("deep-link");
  if (section == context.plugins.end()) return schemes;
  const auto& desktop = section->second.value("desktop", json::Value::object());
  for (const auto& scheme : desktop.value("schemes", json::Value::array())) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

// The opener opens what the allow-list of the grant that admitted the call lets it open, in the
// normalised form the allow-list checked.
std::optional<std::string> opener_policy(const framework::CommandScope* scope, std::string_view url) {
  auto target = appconfig::open_url_target(scope, json::Value{{"url", url}});
  if (!target.ok()) return std::nullopt;
  return std::move(target).value();
}

// The self-update add-on: the release document address and the public key built into this
// program; the installed copy's version, installer and restart come from the framework.
framework::updater::Options updater_options() {
  framework::updater::Options options;
  options.endpoint = std::string(appconfig::deployment().update_endpoint);
  options.public_key = std::string(appconfig::deployment().update_public_key);
  return options;
}

// The data and cache folders are only the user's: created 0700, or narrowed to 0700 when an older
// version or another tool made them with the default mode. A folder that cannot be made private is
// logged; the steps that write there report their own failures.
void make_folders_private(const host::AppPaths& paths) {
  for (const std::filesystem::path& folder : {paths.data_directory, paths.cache_directory}) {
    if (Status made = storage::make_private_directory(folder); !made.ok()) {
      telemetry::log_error(std::string(kFolderNotPrivate) + folder.string() + ": " + made.error());
    }
  }
}

// The application object in its one fixed order of add-ons, state objects and handlers. Add-ons
// are initialised in the order added; each state object type is registered exactly once (a second
// registration stops the process).
framework::AppBuilder configure_application(const appconfig::AppContext& context, Launch& launch,
                                            const std::shared_ptr<Shell>& shell) {
  framework::AppConfig config = context.framework_config();
  config.automation = launch.hooks.automation;
  framework::AppBuilder builder(std::move(config));
  if (launch.backend) builder.backend(std::move(launch.backend));
  single_instance::Options instance;
  instance.dir = launch.instance_dir;
  builder.plugin(telemetry::error_reporting::plugin(launch.reporting_client))
      .plugin(std::make_unique<autostart::Plugin>())
      .plugin(webview_health::plugin())
      .plugin(std::make_unique<single_instance::Plugin>(
          [](framework::App& app, std::vector<std::string> args, std::string cwd) {
            on_second_launch(app, std::move(args), std::move(cwd));
          },
          std::move(instance)))
      .plugin(std::make_unique<deep_link::Plugin>(deep_link_schemes(context), launch.args))
      .plugin(std::make_unique<global_shortcut::Plugin>())
      .manage(shell->updater_component->pending())
      .plugin(std::make_unique<framework::updater::Plugin>(updater_options()))
      .on_page_load(on_page_load)
      .on_window_event(window_event_handler(*shell))
      .manage(shell->storage_component->store())
      .manage(shell->settings)
      .manage(shell->ai_component->store())
      .manage(shell->context_presets)
      .manage(shell->capture_answers_component->store())
      .manage(shell->voice_component->store())
      .manage(shell->windows_component->onboarding())
      .manage(shell->windows_component->store_review())
      .manage(shell->picked_files)
      .manage(shell)
      .plugin(std::make_unique<dialog::Plugin>())
      .plugin(std::make_unique<opener::Plugin>(opener_policy))
      .plugin(std::make_unique<os::Plugin>())
      // The menu-bar icon that setup installs.
      .plugin(std::make_unique<tray::Plugin>())
      .invoke_handler(Shell::handler(shell))
      .setup([](framework::App& app) { return setup_app(app); })
      .on_run_event([](framework::App& app, framework::RunEvent& event) { on_run_event(app, event); });
  Shell::install_app_menu(builder, shell);
  return builder;
}

}  // namespace

Result<std::shared_ptr<framework::App>> build_application(Launch launch, async::Runtime& runtime) {
  const bool crash_reporter = launch.crash_reporter;
  // Every event carries the application's state from now on.
  auto diagnostics = std::make_shared<telemetry::DiagnosticsComponent>();
  diagnostics->provide_app_state();
  telemetry::startup_step("builder");
  const appconfig::AppContext context = appconfig::build_context_or_exit([] {
    return appconfig::build_context(std::make_shared<framework::EmbeddedAssets>(ui::embedded_assets()));
  });
  auto shell =
      KESTRO_TRY(Shell::create(context.identity.identifier, launch.environment, runtime, launch.pdf_probe_worker,
                               launch.configuration, launch.hooks, std::move(diagnostics)));
  make_folders_private(shell->paths());
  if (launch.ocr_warmup_worker) {
    // The warm-up's end is the end of the start-up's work: the heap the start-up freed (the reads
    // and the page's first assets) goes back to the system instead of staying with the allocator's
    // arenas for the program's whole run.
    capture_answers::WarmupOptions warmup;
    warmup.ended = [] { (void)::malloc_trim(0); };
    shell->capture_answers_component->warmup()->use_workers(runtime, std::move(warmup));
  }
  if (launch.pdf_probe_worker) {
    shell->capture_answers_component->materials()->read_pdf_texts_with(
        [](std::span<const std::filesystem::path> pdfs) {
          return capture_answers::pdf_texts_in_workers(pdfs, capture_answers::PdfTextWorker{});
        });
  }
  auto app = configure_application(context, launch, shell).build();
  if (!app.ok()) return Err(std::move(app).error());
  shell->attach(**app);
  telemetry::startup_step("crash_reporter");
  if (crash_reporter) production::start_crash_reporter();
  return app;
}

int run_application(Launch launch) {
  // The run owns the runtime. Destroyed last, after the application: by then the run event "exit"
  // has stopped the shell, so no task of the application is left on it.
  async::Runtime runtime;
  auto app = build_application(std::move(launch), runtime);
  if (!app.ok()) {
    std::fprintf(stderr, "kestro: %.*s: %s\n", static_cast<int>(kBuildFailed.size()), kBuildFailed.data(),
                 app.error().c_str());
    std::fflush(stderr);
    return kFatalExitCode;
  }
  // Work the runtime hands to the main thread goes through the application's own queue.
  runtime.set_main_executor((*app)->main_executor());
  const int code = (*app)->run();
  // A run that never reached "exit" (a failed setup) stops the shell here.
  shell_of(**app).stop();
  app->reset();
  return code;
}

}  // namespace kestro::app
