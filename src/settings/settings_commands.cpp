/*
 * Carries out the settings commands: each change runs as a pair of callbacks handed to the store,
 * one that edits the document and one that announces the result. The announcing callback also
 * builds the snapshot that the command replies with. Work on windows and appearance is packed into
 * a task for the main thread, whose failure reaches only the log. The asynchronous commands wrap
 * the blocking operations in jobs that own their arguments, while loading calls the store
 * directly.
 */
#include "src/settings/settings_commands.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/async/task.h"
#include "src/settings/errors.h"
#include "src/telemetry/reporting.h"

namespace kestro::settings {
namespace {

// The native follow-up of a saved or reset document, on the main thread. Stops at the first
// failure.
Status apply_native_settings(SettingsHost& host, const SettingsState& settings,
                             bool theme_changed, bool reset) {
  KESTRO_TRY(host.apply_native_application_settings(settings.application, /*restore_icon=*/true));
  if (theme_changed) {
    // The theme is resolved once and handed to both calls, so the backgrounds and the surfaces
    // cannot disagree about dark or light.
    const bool dark = host.resolved_application_theme(settings.application.theme);
    KESTRO_TRY(host.apply_resolved_window_backgrounds(dark));
    KESTRO_TRY(host.refresh_theme_surfaces(settings, dark));
  }
  // The settings are the defaults in this case, so the window gets the default size, unpinned, and
  // no position.
  if (reset) {
    KESTRO_TRY(host.apply_workspace_window_profile(
        {.pinned = false,
         .focus = false,
         .position_x = std::nullopt,
         .position_y = std::nullopt,
         .width = settings.workspace_layout.workspace_width,
         .height = settings.workspace_layout.workspace_height}));
  }
  return {};
}

// The task posted to the main thread; nothing waits for it, so its failure is only logged.
std::function<void()> native_task(std::shared_ptr<SettingsHost> host, SettingsState settings,
                                  bool theme_changed, bool reset) {
  // The task owns a share of the host and its own copy of the settings, because it may run after
  // the command has returned and its locals are gone.
  return [host = std::move(host), settings = std::move(settings), theme_changed, reset] {
    Status applied = apply_native_settings(*host, settings, theme_changed, reset);
    if (!applied.ok()) {
      telemetry::log_error(std::string(reset ? kCouldNotApplyReset : kCouldNotApplySaved) +
                           applied.error());
    }
  };
}

// Replaces the members of `document` (the written form) named by `patch`.
Status apply_patch(json::Value& document, const SettingsPatch& patch) {
  // Members are replaced, never added, which keeps a misspelled key out of the document. A failure
  // can leave earlier changes in place, so the caller has to pass a scratch value and discard it
  // on error.
  for (const auto& [section_name, changes] : patch) {
    auto section = document.find(section_name);
    if (section == document.end()) return Err(kUnknownSettingsSection);
    for (const auto& [key, value] : changes) {
      auto member = section->find(key);
      if (member == section->end()) return Err(kUnknownSetting);
      *member = value;
    }
  }
  return {};
}

}  // namespace

Result<SettingsSnapshot> save_settings(const SettingsContext& context, const SettingsPatch& patch) {
  // The patch goes through the JSON form, so a value of the wrong type fails in the parser. The
  // document is assigned only once the whole patched form has been read back; until then an error
  // leaves it as it was.
  auto change = [&patch](SettingsState& document) -> Status {
    json::Value written = json::to_value(document);
    KESTRO_TRY(apply_patch(written, patch));
    document = KESTRO_TRY(json::from_value<SettingsState>(written));
    migrate_layout_on_save(document.workspace_layout);
    return {};
  };
  // Filled by the callback below and dereferenced at the end, which relies on a successful update
  // having called that callback.
  std::optional<SettingsSnapshot> snapshot;
  auto notify = [&context, &snapshot](const SettingsStore::Update& update) -> Status {
    snapshot = SettingsSnapshot::of(update.document, update.revision);
    // The document the patch was applied to: the stored one, or the defaults.
    const SettingsState current = update.stored ? *update.stored : SettingsState{};
    const bool theme_changed = update.document.application.theme != current.application.theme;
    const bool stealth_changed = update.document.application.stealth_mode != current.application.stealth_mode;
    // Other changes need no native work and post nothing. The task is posted before the event is
    // emitted, so a failed post returns its error without "settings-changed" going out.
    if (theme_changed || stealth_changed) {
      KESTRO_TRY(context.host->post_to_main(native_task(context.host, update.document, theme_changed, /*reset=*/false)));
    }
    return context.host->emit(kSettingsChangedEvent, json::to_value(*snapshot));
  };
  KESTRO_TRY(context.store->update(change, notify));
  return *snapshot;
}

Result<SettingsSnapshot> reset_settings(const SettingsContext& context) {
  auto change = [&context](SettingsState& document) -> Status {
    // Runs before the document is replaced: when launch at login cannot be turned off, the change
    // fails and the defaults are not put in.
    if (auto login = context.host->set_launch_at_login(false); !login.ok()) return Err(std::move(login).error());
    document = SettingsState{};
    return {};
  };
  std::optional<SettingsSnapshot> snapshot;
  auto notify = [&context, &snapshot](const SettingsStore::Update& update) -> Status {
    snapshot = SettingsSnapshot::of(update.document, update.revision);
    // Only a stored document's theme counts: a missing file had no theme to change from.
    const bool theme_changed = update.stored && update.stored->application.theme != update.document.application.theme;
    // Cleared before either event goes out, so a window that reacts by reading the Focus Mode
    // state finds it off.
    context.focus_mode->set_active(false);
    const json::Value payload = json::to_value(*snapshot);
    KESTRO_TRY(context.host->emit(kSettingsResetEvent, payload));
    KESTRO_TRY(context.host->post_to_main(native_task(context.host, update.document, theme_changed, /*reset=*/true)));
    // Both events carry the same payload and therefore the same revision.
    return context.host->emit(kSettingsChangedEvent, payload);
  };
  KESTRO_TRY(context.store->update(change, notify));
  return *snapshot;
}

Result<SettingsSnapshot> load_settings_state(const SettingsContext& context) { return context.store->load(); }

// The blocking jobs are built outside the coroutines (rule 3 at the top of base/async/task.h).
namespace {

// The returned job holds its own context and patch, which keeps the store and host alive until the
// worker has finished with them.
auto save_job(SettingsContext context, SettingsPatch patch) {
  return [context = std::move(context), patch = std::move(patch)] {
    return save_settings(context, patch);
  };
}

auto reset_job(SettingsContext context) {
  return [context = std::move(context)] { return reset_settings(context); };
}

}  // namespace

// The parameters are taken by value because references could dangle once the coroutine is
// suspended.
asio::awaitable<Result<SettingsSnapshot>> save_settings_state(SettingsContext context,
                                                              SettingsPatch patch) {
  auto saving = async::run_blocking(save_job(std::move(context), std::move(patch)));
  co_return co_await std::move(saving);
}

asio::awaitable<Result<SettingsSnapshot>> reset_settings_state(SettingsContext context) {
  auto resetting = async::run_blocking(reset_job(std::move(context)));
  co_return co_await std::move(resetting);
}

// Each handler captures a copy of the context as it is now, so a host attached afterwards would
// not reach these commands.
std::vector<app::Command> commands(SettingsContext context) {
  return {
      app::main_thread("load_settings_state", [context] { return load_settings_state(context); }),
      app::task("reset_settings_state", [context] { return reset_settings_state(context); }),
      app::task(
          "save_settings_state",
          [context](SettingsPatch patch) { return save_settings_state(context, std::move(patch)); },
          app::arg<SettingsPatch>("patch")),
  };
}

}  // namespace kestro::settings
