/*
 * Takes the application from a built shell to a usable workspace, one announced step after
 * another. The shell's components start first, since the later steps use their stores; then come
 * the account platform, the settings document, the workspace window and at last the menu bar. An
 * error from a step the program cannot do without is returned and ends setup, while failures of
 * appearance and of the two fallbacks are reported and setup goes on. Slow work is left to the
 * runtime or the background sequence.
 */
#include "src/shell/setup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/sequence.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "framework/addons/deep_link.h"
#include "framework/addons/dialog.h"
#include "framework/addons/tray.h"
#include "src/shell/application.h"
#include "src/shell/diagnostics.h"
#include "src/shell/file_drops.h"
#include "src/shell/shell.h"
#include "src/appearance/appearance.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/platform/deep_links.h"
#include "src/account/platform_config.h"
#include "src/account/platform_store.h"
#include "src/platform/account_commands.h"
#include "src/platform/sign_out.h"
#include "src/settings/settings_commands.h"
#include "src/settings/settings_storage.h"
#include "src/storage/local_storage.h"
#include "src/telemetry/startup_steps.h"
#include "src/telemetry/production.h"
#include "src/telemetry/reporting.h"
#include "src/voice/demo/demo_store.h"
#include "src/windows/menu_bar.h"
#include "src/windows/workspace_menus.h"
#include "src/windows/workspace_window.h"

namespace kestro::app {
namespace {

namespace tray = framework::tray;

// setup_platform_initialize: the account platform's launch work.
// A sign-out the last run left unfinished is completed first; then the account is read ahead.
asio::awaitable<Result<json::Value>> start_account(std::shared_ptr<platform::PlatformStore> store,
                                                   std::optional<platform::PlatformConfig> resume) {
  if (resume) {
    auto resuming = platform::resume_sign_out(store, std::move(*resume));
    // The outcome is dropped, so the account is read ahead whether or not the sign-out could be
    // completed this time.
    co_await std::move(resuming);
  }
  auto prewarming = platform::prewarm_account(std::move(store));
  co_return co_await std::move(prewarming);
}

Status initialize_platform(framework::App& app, platform::PlatformStore& store, const SetupEnvironment& environment) {
  auto& links = app.state<framework::deep_link::DeepLinks>();
  std::shared_ptr<host::Desktop> desktop = shell_of(app).desktop;
  // The link handler outlives this call and is kept by the application's own add-on. It therefore
  // holds the desktop, which refers to the application weakly; a strong reference to the
  // application here would keep it alive through itself.
  platform::EmitToWindows emit = [desktop](std::string_view event, const json::Value& payload) {
    return desktop->emit(event, payload);
  };
  // Installed before the start URLs are read, so that a link arriving between the two steps
  // already has a receiver.
  links.on_open_url([emit](std::vector<std::string> urls) { platform::handle_deep_links(emit, urls); });
  auto start_urls = links.get_current();
  if (!start_urls.ok()) return Err(kDeepLinkUnavailable);
  platform::handle_deep_links(emit, *start_urls);

  std::optional<platform::PlatformConfig> resume;
  // Without a data directory the marker is skipped and setup continues; the account is still read
  // ahead.
  if (auto directory = environment.data_directory(app); directory.ok()) {
    const auto marker = *directory / platform::kSignedOutMarker;
    // Any metadata that can be read counts as the marker being there.
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link at this path counts as a
    // marker.
    const auto status = std::filesystem::symlink_status(marker, error);
    if (!error && std::filesystem::exists(status)) store.set_sign_out_pending();
    store.remember_sign_out_marker(marker);
    if (store.sign_out_pending()) {
      // When the configuration cannot be loaded, `resume` stays empty: the store is still marked
      // as having a sign-out pending, but the start-up task does not try to complete it.
      if (auto config = platform::PlatformConfig::load(); config.ok()) resume = std::move(config).value();
    }
  }
  // One task the store keeps, so that nothing of it outlives the store's runtime.
  store.start_startup_account(start_account(store.shared_from_this(), std::move(resume)));
  return {};
}

// setup_tray: the items, the two menus that share them, WorkspaceMenus and the icon.
Status install_menu_bar(framework::App& app, const settings::SettingsState& stored) {
  using windows::WorkspaceMenus;
  auto item = [](std::string_view id, std::string_view text) {
    return tray::MenuItem::create(std::string(id), std::string(text));
  };
  // A toggle's text names what a click will do, not the present state: an exposed main window
  // gives kHideText, and stored stealth mode gives kDeactivateStealthText. A stealth setting that
  // was never stored counts as off.
  auto show = item(windows::kShowItem, windows::main_window_is_exposed(*shell_of(app).desktop) ? windows::kHideText
                                                                                            : windows::kShowText);
  auto stealth = item(windows::kStealthItem, stored.application.stealth_mode.value_or(false)
                                                 ? windows::kDeactivateStealthText
                                                 : windows::kActivateStealthText);
  auto pin =
      item(windows::kPinItem, stored.workspace_layout.workspace_pinned ? windows::kUnpinText : windows::kPinText);
  auto focus = item(windows::kFocusItem, windows::kEnterFocusModeText);
  auto settings_item = item(windows::kSettingsItem, windows::kSettingsText);
  auto about = item(windows::kAboutItem, windows::kAboutText);
  auto quit = item(windows::kQuitItem, windows::kQuitText);

  auto full = tray::Menu::create({show, pin, focus, nullptr, stealth, settings_item, nullptr, about, quit});
  auto short_menu = tray::Menu::create({show, nullptr, about, quit});
  // The menus and the items whose texts change are handed to the application before the icon
  // exists, so they are in place when the first refresh or click comes.
  app.manage(std::make_shared<WorkspaceMenus>(WorkspaceMenus::Menus{full, short_menu, show, pin, focus, stealth}));

  tray::TrayIconOptions options;
  options.id = std::string(windows::kMenuBarIcon);
  options.icon_png = windows::tray_icon();
  options.tooltip = std::string(windows::kMenuBarTooltip);
  // The icon starts with the short menu; at this point the full one is held by WorkspaceMenus
  // alone.
  options.menu = short_menu;
  options.on_menu_event = [context = shell_of(app).windows()](framework::App&, const std::string& item_id) {
    windows::handle_tray_menu_event(context, item_id);
  };
  auto icon = KESTRO_TRY(app.state<tray::Tray>().create_icon(std::move(options)));
  return windows::refresh_menu_bar_before_display(*icon);
}

// A failure of a step that works on `path`, named with it: start-up failures end the program, and
// the person reading the message needs to know which file or folder could not be used.
template <class T>
Result<T> in_folder(const std::filesystem::path& path, Result<T> result) {
  if (result.ok()) return result;
  // For the path /data and the error "disk full" the message becomes "/data: disk full".
  return Err(path.string() + ": " + std::move(result).error());
}

// The temporary files of writes that a dead process left in the data and cache folders, cleared
// off the main thread (the folders can hold many files), in a sequence that exit waits for.
// WebKit's folders are its own.
void clear_stale_temporaries(async::Sequence& background, std::filesystem::path data_directory,
                             std::filesystem::path cache_directory) {
  (void)background.post([data = std::move(data_directory), cache = std::move(cache_directory)] {
    // The two folders are handled one after the other, and the result of each is dropped:
    // leftovers that cannot be removed do not hold up start-up.
    for (const std::filesystem::path& folder : {data, cache}) {
      const std::filesystem::path foreign[] = {folder / framework::kWebViewDataFolder};
      (void)storage::remove_stale_temporaries(folder, foreign);
    }
  });
}

// Ends the process from inside setup, without going back to the framework. The length is passed to
// fprintf because a string_view need not end in a null character.
[[noreturn]] void stop_program(std::string_view text) {
  std::fprintf(stderr, "kestro: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::exit(kFatalExitCode);
}

}  // namespace

// The defaults look the shell up when they are called, not when they are made, so an environment
// can be built before the application has a shell. A caller may replace either function before
// passing the environment to setup_app.
SetupEnvironment::SetupEnvironment()
    : data_directory([](framework::App& app) -> Result<std::filesystem::path> {
        return shell_of(app).paths().data_directory;
      }),
      start_watchdog([](framework::App& app) { return shell_of(app).diagnostics_component->watchdog().start(app); }) {}

void ocr_warmup_fallback(windows::WorkspaceState& workspace, capture_answers::WarmupWorker& warmup) {
  // The exchange tests and claims the flag in one step, so when this races with the first render
  // just one of them finds it false. The claim stands even if the scheduling below fails.
  if (workspace.text_recognition_warm_up.exchange(true)) return;
  (void)warmup.schedule_text_recognition_warm_up();
}

Status setup_app(framework::App& app) { return setup_app(app, SetupEnvironment{}); }

// Steps already done are not undone here when a later one fails; components that were started stay
// started when the error is returned.
Status setup_app(framework::App& app, const SetupEnvironment& environment) {
  Shell& shell = shell_of(app);
  KESTRO_TRY(shell.start());
  telemetry::startup_step("setup_watchdog");
  // The inner KESTRO_TRY leaves setup_app before the watchdog function is called when there is no
  // data directory.
  KESTRO_TRY(telemetry::production::watchdog(app, shell.diagnostics_component->diagnostics(),
                                             KESTRO_TRY(environment.data_directory(app)), shell.settings,
                                             shell.focus_mode, environment.start_watchdog));

  telemetry::startup_step("setup_platform_store");
  platform::PlatformStoreOptions platform_options;
  platform_options.runtime = &shell.runtime();
  // The test hook runs after the runtime is filled in, so it sees that value and can replace it.
  if (shell.hooks().adjust_platform_store) shell.hooks().adjust_platform_store(platform_options);
  auto platform_store = KESTRO_TRY(platform::PlatformStore::create(std::move(platform_options)));
  app.manage(platform_store);
  // Filling the cell makes the store visible to code built earlier: the shell's constructor gave
  // the cell to the Listen ports before there was a store to put in it.
  shell.platform_component->store_cell()->set(platform_store);
  app.manage(shell.cloud_actions_component->store());
  app.manage(shell.voice_component->demo());

  telemetry::startup_step("setup_platform_initialize");
  KESTRO_TRY(initialize_platform(app, *platform_store, environment));

  telemetry::startup_step("setup_performance_telemetry");
  const auto data_directory = KESTRO_TRY(environment.data_directory(app));
  KESTRO_TRY(in_folder(
      data_directory, shell.capture_answers_component->performance_log()->initialize(data_directory, shell.runtime())));
  // The callback carries its own handles on the workspace state and the warm-up worker and never
  // goes through the shell. An answer of false means the fallback scope was closed already.
  const bool ocr_fallback = shell.fallbacks().post_after(
      kOcrWarmupFallbackDelay,
      [workspace = shell.windows_component->workspace(), warmup = shell.capture_answers_component->warmup()] {
        ocr_warmup_fallback(*workspace, *warmup);
      });
  if (!ocr_fallback) telemetry::log_error(std::string(kCouldNotScheduleOcrFallback) + std::string(windows::kFallbackScopeClosed));

  telemetry::startup_step("setup_settings_load");
  clear_stale_temporaries(shell.background(), data_directory, shell.paths().cache_directory);
  auto launch = KESTRO_TRY(in_folder(shell.settings->file(), shell.settings->load_for_launch()));
  // A reference, not a copy: the migration below changes `launch.settings` itself, and the later
  // steps apply the migrated values.
  settings::SettingsState& document = launch.settings;

  // The migration edits `document` in place and answers whether it did; a document that needed
  // none causes no write.
  if (settings::migrate_layout_at_launch(document)) {
    telemetry::startup_step("setup_settings_write");
    // The migrated document replaces the stored one; a launch write is not a revision.
    auto migrated = [&document](settings::SettingsState& stored) -> Status {
      stored = document;
      return {};
    };
    KESTRO_TRY(in_folder(shell.settings->file(),
                         shell.settings->update(migrated, {}, settings::SettingsStore::Revision::kKeep)));
  }

  // Taken after the migration, from the same document whose stealth mode is applied below.
  shell.launch->launched_in_stealth.store(document.application.stealth_mode.value_or(false));

  auto main = app.get_window(windows::kWorkspaceWindow);
  if (!main) stop_program(kMainWindowMissing);
  // Files dropped onto the workspace by another program are offered to its context panel.
  (void)watch_file_drops(*main, shell.context_resources(), shell.desktop);

  telemetry::startup_step("setup_application_settings");
  // Appearance results are reported instead of returned, so a theme or stealth mode that cannot be
  // applied does not keep the program from starting.
  report_launch_appearance("application_settings",
                           apply_native_application_settings(*shell.desktop, shell.appearance().taskbar,
                                                             document.application, false));

  telemetry::startup_step("setup_workspace_profile");
  const auto& layout = document.workspace_layout;
  settings::WorkspaceProfile profile;
  profile.pinned = layout.workspace_pinned;
  profile.position_x = layout.workspace_position_x;
  profile.position_y = layout.workspace_position_y;
  profile.width = layout.workspace_width;
  profile.height = layout.workspace_height;
  report_launch_appearance("workspace_profile", windows::apply_workspace_window_profile(shell.windows(), *main, profile));
  // Maximizing comes after the profile, so that the stored normal size and position are set first
  // and not applied to a window already maximized.
  if (layout.workspace_maximized) report_launch_appearance("workspace_maximize", main->maximize());

  // The 12 s count from this point, not from the start of the process.
  const Status fallback = windows::schedule_workspace_fallback(shell.windows(), kWorkspaceFallbackDelay, shell.fallbacks());
  if (!fallback.ok()) telemetry::log_error(std::string(kCouldNotScheduleWorkspaceFallback) + fallback.error());

  telemetry::startup_step("setup_tray");
  // The menu texts come from a fresh snapshot of the store, which already holds the migrated
  // document if there was one.
  KESTRO_TRY(install_menu_bar(app, shell.settings->snapshot()));

  if (launch.preserved_copy) {
    // The log line leaves out the preserved copy's path; the dialog is where the user sees it.
    telemetry::log_error(kInvalidSettingsRestored);
    framework::dialog::MessageDialog dialog;
    dialog.title = std::string(kSettingsRestoredTitle);
    dialog.text = std::string(kSettingsRestoredText) + "\n" + launch.preserved_copy->string();
    app.state<framework::dialog::Dialogs>().show_message(std::move(dialog));
  }

  telemetry::startup_step("setup_finished");
  return {};
}

}  // namespace kestro::app
