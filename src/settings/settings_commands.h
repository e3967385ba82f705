// The settings commands of the front end and the operations behind them:
//
//   load_settings_state    synchronous, on the main thread
//   save_settings_state    asynchronous: save_settings on a blocking worker
//   reset_settings_state   asynchronous: reset_settings on a blocking worker
//
// Each replies with the SettingsSnapshot of the document it read or wrote, or with an error text.
// Saving and resetting emit "settings-changed" (a reset first "settings-reset") to every window
// and hand the native follow-up (appearance, the taskbar, the workspace window) to the main thread
// without waiting for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/commands/command.h"
#include "src/settings/focus_mode_settings.h"
#include "src/settings/settings_document.h"
#include "src/settings/settings_storage.h"

namespace kestro::settings {

// The frame the workspace window "main" is laid out with (apply_workspace_window_profile).
struct WorkspaceProfile {
  bool pinned = false;
  bool focus = false;
  std::optional<double> position_x;
  std::optional<double> position_y;
  double width = 0;
  double height = 0;
};

// What the settings commands need from the running application. The application implements it
// over its framework object and the appearance, launch-at-login and window code; tests fake it.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;

  // Any thread. Sends `event` with `payload` to every window; the framework's error text.
  virtual Status emit(std::string_view event, const json::Value& payload) = 0;
  // Any thread. Queues `task` on the main thread; the framework's error text when it cannot.
  virtual Status post_to_main(std::function<void()> task) = 0;
  // Any thread. Turns launch at login on or off; the state in force afterwards, or the add-on's
  // error text.
  virtual Result<bool> set_launch_at_login(bool enabled) = 0;

  // Main thread only, called from the tasks the commands post.
  // Theme override, content protection, the taskbar hints and, with `restore_icon`, the taskbar
  // icon.
  virtual Status apply_native_application_settings(const ApplicationSettings& application, bool restore_icon) = 0;
  // The theme preference resolved to dark (true) or light.
  virtual bool resolved_application_theme(std::string_view theme_preference) = 0;
  virtual Status apply_resolved_window_backgrounds(bool dark) = 0;
  virtual Status refresh_theme_surfaces(const SettingsState& settings, bool dark) = 0;
  // Lays out the window "main" anew; does nothing when it does not exist.
  virtual Status apply_workspace_window_profile(const WorkspaceProfile& profile) = 0;
};

// Where the commands find the store, the file and the application. Copied into each command;
// the store and host live as long as the application.
struct SettingsContext {
  // The owner of settings.json in the application data directory.
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<SettingsHost> host;
  // Focus Mode, which a reset turns off.
  std::shared_ptr<FocusModeState> focus_mode;
};

// The argument `patch`: section name to (setting key to new JSON value), applied in this order.
using SettingsPatch = json::OrderedMap<json::OrderedMap<json::Value>>;

// Applies `patch` to the stored document (the defaults when there is none) under the store's
// lock. Only keys of the written form can be replaced: an unknown section gives
// kUnknownSettingsSection, an unknown key kUnknownSetting; the patched document is read back with
// the document's parsing rules (without normalisation), brought to the current layout version and
// validated. Any failure so far leaves the file and revision unchanged. Then the file is written,
// the revision advanced, a main-thread task posted when the theme or stealth mode changed, and
// "settings-changed" emitted; a failure to post or emit is returned although the file has been
// written. Blocking: call it on a blocking worker.
Result<SettingsSnapshot> save_settings(const SettingsContext& context, const SettingsPatch& patch);

// Restores the default document under the store's lock: refuses while the stored file cannot be
// read, turns launch at login off, writes the defaults, advances the revision, clears Focus Mode,
// emits "settings-reset", posts the native follow-up to the main thread and emits
// "settings-changed". Blocking: call it on a blocking worker.
Result<SettingsSnapshot> reset_settings(const SettingsContext& context);

// The command `load_settings_state`, on the main thread: the stored document validated, with the
// current revision (loading does not advance it). An absent file is replaced by the defaults; an
// unreadable or invalid one is reported and left as it is.
Result<SettingsSnapshot> load_settings_state(const SettingsContext& context);

// The command `save_settings_state`: save_settings on the blocking pool; the runtime's error text
// when the job fails abnormally.
asio::awaitable<Result<SettingsSnapshot>> save_settings_state(SettingsContext context,
                                                              SettingsPatch patch);

// The command `reset_settings_state`: reset_settings on the blocking pool.
asio::awaitable<Result<SettingsSnapshot>> reset_settings_state(SettingsContext context);

// The three settings commands, answered over `context`.
std::vector<app::Command> commands(SettingsContext context);

}  // namespace kestro::settings
