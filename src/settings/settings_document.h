// The settings document, `settings.json`: the user's preferences in four sections, their
// defaults, how a stored document is read and normalised, how a document is validated, and the
// two JSON forms it is written in (the pretty file and the compact snapshot).
//
// The file is the only copy of the settings: every reader reads it anew. The functions here hold
// no lock and keep no state; read-modify-write sequences take the SettingsStore lock
// (settings_storage.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/core/whole_file.h"
#include "base/json/json.h"
#include "src/settings/errors.h"
#include "src/settings/focus_mode_settings.h"

namespace kestro::settings {

using Path = std::filesystem::path;

inline constexpr std::string_view kSettingsFileName = "settings.json";

// ---- Shortcuts

struct DefaultShortcut {
  std::string_view action;
  std::string_view accelerator;
};

// The six shortcut actions with their default accelerators, in the order normalisation fills in
// missing ones.
inline constexpr std::array<DefaultShortcut, 6> kDefaultShortcuts{{
    {"toggleFocusMode", "Alt+CommandOrControl+F"},
    {"toggleWindow", "Alt+CommandOrControl+W"},
    {"pinKestro", "Alt+CommandOrControl+P"},
    {"autopilotCapture", "Alt+CommandOrControl+S"},
    {"autopilotScreenCapture", "Alt+CommandOrControl+C"},
    {"voiceAssistant", "Alt+CommandOrControl+L"},
}};

// Accelerators longer than this (in bytes) fail validation.
inline constexpr std::size_t kMaxAcceleratorBytes = 96;

// Action name to accelerator text; none when the user turned the shortcut off. The written order
// of the entries carries no meaning.
using Shortcuts = std::map<std::string, std::optional<std::string>>;

Shortcuts default_shortcuts();

// ---- Sections

// "auto" or one of the ten interface languages, compared exactly.
inline constexpr std::array<std::string_view, 11> kLanguages{
    "auto", "en", "de", "fr", "pt", "es", "nl", "it", "ja", "ko", "zh"};
inline constexpr std::array<std::string_view, 3> kThemes{"dark", "light", "system"};

// "auto".
std::string_view default_language();

// Section `application`. A default-built section is the one of a fresh document; keys missing
// from a stored document take the same values, except `stealthIntroductionSeen` (true: the user
// of an older version has seen the introduction) and `stealthMode` (absent, then derived by
// normalisation).
struct ApplicationSettings {
  bool automatically_download_updates = true;
  std::string language = "auto";
  bool voice_cloud_disclosure_accepted = false;
  bool stealth_introduction_seen = false;
  bool context_hint_dismissed = false;
  std::optional<bool> stealth_mode = false;
  std::string theme = "system";
  // Legacy keys: read (a wrong type still refuses the document), never written; normalisation
  // clears them after `showInDock` has served the stealth-mode migration.
  std::optional<bool> hide_during_screen_sharing;
  std::optional<bool> show_in_dock;

  static constexpr auto describe() {
    using A = ApplicationSettings;
    return json::record(
        "ApplicationSettings",
        json::field(&A::automatically_download_updates, "automaticallyDownloadUpdates").optional(),
        json::field(&A::language, "language").optional(),
        json::field(&A::voice_cloud_disclosure_accepted, "voiceCloudDisclosureAccepted").optional(),
        json::field(&A::stealth_introduction_seen, "stealthIntroductionSeen").optional(true),
        json::field(&A::context_hint_dismissed, "contextHintDismissed").optional(),
        json::field(&A::stealth_mode, "stealthMode"),
        json::field(&A::theme, "theme").optional(),
        json::field(&A::hide_during_screen_sharing, "hideDuringScreenSharing").skip_writing(),
        json::field(&A::show_in_dock, "showInDock").skip_writing());
  }
};

// The layout version from which `workspaceWidth` includes the open sidebars.
inline constexpr std::uint8_t kCurrentLayoutVersion = 3;

// The workspace layout, stored as the section `rezadovi` (the key the file has always had): the
// layout of the workspace window "main", sizes in points. A stored section without
// `workspaceLayoutVersion` is an old one, taken as version 1.
struct WorkspaceLayoutSettings {
  bool workspace_context_sidebar_open = true;
  double workspace_context_width = 304;
  double workspace_height = 660;
  std::uint8_t workspace_layout_version = kCurrentLayoutVersion;
  bool workspace_pinned = false;
  bool workspace_sidebar_open = true;
  double workspace_sidebar_width = 256;
  double workspace_width = 1168;
  std::optional<double> workspace_position_x;
  std::optional<double> workspace_position_y;
  bool workspace_maximized = false;

  static constexpr auto describe() {
    using R = WorkspaceLayoutSettings;
    return json::record(
        "WorkspaceLayoutSettings",
        json::field(&R::workspace_context_sidebar_open, "workspaceContextSidebarOpen").optional(),
        json::field(&R::workspace_context_width, "workspaceContextWidth").optional(),
        json::field(&R::workspace_height, "workspaceHeight").optional(),
        json::field(&R::workspace_layout_version, "workspaceLayoutVersion").optional(1),
        json::field(&R::workspace_pinned, "workspacePinned").optional(),
        json::field(&R::workspace_sidebar_open, "workspaceSidebarOpen").optional(),
        json::field(&R::workspace_sidebar_width, "workspaceSidebarWidth").optional(),
        json::field(&R::workspace_width, "workspaceWidth").optional(),
        json::field(&R::workspace_position_x, "workspacePositionX").optional(),
        json::field(&R::workspace_position_y, "workspacePositionY").optional(),
        json::field(&R::workspace_maximized, "workspaceMaximized").optional());
  }
};

// ---- The document

// A default-built SettingsState is the fresh (default) document. `focusMode` may be missing from
// a stored document; `application`, `rezadovi` and `shortcuts` are required.
struct SettingsState {
  FocusModeSettings focus_mode;
  ApplicationSettings application;
  WorkspaceLayoutSettings workspace_layout;
  Shortcuts shortcuts = default_shortcuts();

  static constexpr auto describe() {
    using S = SettingsState;
    return json::record("SettingsState", json::field(&S::focus_mode, "focusMode").optional(),
                        json::field(&S::application, "application"),
                        json::field(&S::workspace_layout, "rezadovi"),
                        json::field(&S::shortcuts, "shortcuts"));
  }
};

// The four sections of a document followed by the store's revision: the reply of the settings
// commands and the payload of "settings-changed" and "settings-reset", written compactly.
struct SettingsSnapshot {
  FocusModeSettings focus_mode;
  ApplicationSettings application;
  WorkspaceLayoutSettings workspace_layout;
  Shortcuts shortcuts;
  std::uint64_t revision = 0;

  static SettingsSnapshot of(const SettingsState& settings, std::uint64_t revision);
  SettingsState settings() const;

  static constexpr auto describe() {
    using S = SettingsSnapshot;
    return json::record("SettingsSnapshot", json::field(&S::focus_mode, "focusMode").optional(),
                        json::field(&S::application, "application"),
                        json::field(&S::workspace_layout, "rezadovi"),
                        json::field(&S::shortcuts, "shortcuts"),
                        json::field(&S::revision, "revision"));
  }
};

// ---- Reading

// `settings.json` in the application data directory.
Path settings_file_path(const Path& data_directory);

// The largest settings file that is read, far above any real settings document.
inline constexpr std::size_t kSettingsFileLimit = std::size_t{1} << 20;

// The whole file, or none when it is absent: the file or a folder on its way does not exist
// (ENOENT, ENOTDIR). Any other failure to look the file up or to read it is the system's errno
// and text. The file is read with the guarded whole-file reader: a symbolic link, anything else
// than a regular file, and a file over kSettingsFileLimit are refused (FileReadError::refused)
// without blocking and without reading more than the limit.
Result<std::optional<std::string>, FileReadError> read_settings_file(const Path& path);

// The stored document, normalised but not validated; none when the file is absent; otherwise the
// system's text of a failed read or the JSON reader's text (with line and column) of a document
// that cannot be read.
Result<std::optional<SettingsState>> read_settings_at(const Path& path);

// read_settings_at on settings_file_path(data_directory).
Result<std::optional<SettingsState>> read_settings_state(const Path& data_directory);

// ---- Normalising

// Steps 1 to 4 of normalisation: drops unknown actions, migrates the old capture accelerators,
// turns off accelerators without a system modifier and fills in missing actions with their
// default, or with none when the default conflicts with an accelerator already held.
void normalize_shortcuts(Shortcuts& shortcuts);

// normalize_shortcuts, then the stealth-mode migration: a missing `stealthMode` becomes true when
// the legacy `showInDock` is false, and false otherwise; both legacy keys are cleared. Nothing
// else changes, out-of-range values included. Normalising twice changes nothing more.
SettingsState normalize_settings(SettingsState settings);

// True when some "+"-separated part before the key is a system modifier (Alt, Control, Command,
// Super and their spellings, in any ASCII case). Shift is none.
bool shortcut_has_system_modifier(std::string_view accelerator);

// True when both texts parse (text::parse_accelerator) to the same key and modifiers, or, when
// either does not parse, when they are byte for byte equal.
bool accelerators_conflict(std::string_view a, std::string_view b);

// ---- Validating

// Nothing, or the first failure: the Focus Mode section's own text
// (kInvalidFocusModeTransparency, kInvalidFocusModeWindowGeometry), then
// kInvalidSettings for any other value out of its range. Accelerators shared by two actions are
// allowed.
Status validate_settings(const SettingsState& settings);

// ---- Layout versions

// The launch rule: a document whose layout version is 2 or less is brought to version 3. From
// versions 0 and 1 the old default sidebar widths and window sizes are replaced and the open
// sidebars added to the width; from 0, 1 and 2 the saved workspace and Focus Mode positions are
// cleared. Returns false, changing nothing, for a document already at version 3 or above.
bool migrate_layout_at_launch(SettingsState& settings);

// The save rule: from versions 0 and 1 the open sidebars are added to the width; versions 0 to 2
// become 3. Nothing else changes.
void migrate_layout_on_save(WorkspaceLayoutSettings& layout);

// ---- Writing

// The pretty file form: two-space indentation, no final line break.
std::string settings_file_text(const SettingsState& settings);

// ---- Testing seam

namespace testing {

// Errors that looking up and reading the settings file report on the calling thread while a
// ReadFaultScope is alive: errno values, 0 for the real call. They let tests reach failures that
// a process running as root never sees (EACCES).
struct ReadFaults {
  int metadata = 0;
  int read = 0;
};

class ReadFaultScope {
 public:
  explicit ReadFaultScope(ReadFaults faults);
  ~ReadFaultScope();
  ReadFaultScope(const ReadFaultScope&) = delete;
  ReadFaultScope& operator=(const ReadFaultScope&) = delete;

 private:
  ReadFaults faults_;
  const ReadFaults* previous_;
};

}  // namespace testing

}  // namespace kestro::settings
