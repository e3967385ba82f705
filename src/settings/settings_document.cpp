/*
 * Reads the settings file into a document, repairs older contents, checks ranges and moves old
 * window layouts forward. Reading goes from a look-up of the file to its bytes, then to the parser
 * and on to normalising; validation and the layout migrations are separate steps for the caller.
 * Normalising has to come before validation for a document without a stealth mode value, which
 * validation refuses. An absent file is an empty result and not an error, so callers can tell it
 * from one that cannot be read.
 */
#include "src/settings/settings_document.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/text/accelerator.h"
#include "src/settings/errors.h"

namespace kestro::settings {
namespace {

// Null outside tests, and then the real system calls decide. Being thread-local, injected faults
// affect only reads made on the thread that set them.
thread_local const testing::ReadFaults* t_read_faults = nullptr;

// Texts of the capture shortcut in older versions, replaced by its current default.
constexpr std::string_view kOldCaptureAccelerators[] = {
    "CommandOrControl+Shift+Space", "Alt+CommandOrControl+I", "Alt+CommandOrControl+A"};
constexpr std::string_view kCaptureAction = "autopilotCapture";
constexpr std::string_view kCaptureDefault = "Alt+CommandOrControl+S";

// Modifier spellings that count as system modifiers, lower case.
constexpr std::string_view kSystemModifiers[] = {
    "alt",     "option", "ctrl",      "control",      "cmd",           "command",
    "super",   "cmdorctrl", "cmdorcontrol", "commandorctrl", "commandorcontrol"};

// ENOTDIR counts as absent too: a parent in the path is not a directory, so no file can exist
// below it.
bool is_absent_error(int code) { return code == ENOENT || code == ENOTDIR; }

// Returns 0 when the file can be looked up, otherwise the errno value; an injected fault takes
// precedence and skips the system call.
int metadata_error(const Path& path) {
  if (t_read_faults != nullptr && t_read_faults->metadata != 0) return t_read_faults->metadata;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

// The file's bytes, or the failure or refusal of the guarded read.
Result<std::string, FileReadError> read_settings_bytes(const Path& path) {
  if (t_read_faults != nullptr && t_read_faults->read != 0) {
    return Err(file_read_error(t_read_faults->read));
  }
  return read_whole_file(path, kSettingsFileLimit);
}

bool is_action(std::string_view name) {
  return std::any_of(kDefaultShortcuts.begin(), kDefaultShortcuts.end(),
                     [&](const DefaultShortcut& s) { return s.action == name; });
}

// Both ends are included. NaN and infinity are refused.
bool within(double value, double min, double max) {
  return std::isfinite(value) && value >= min && value <= max;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& allowed, std::string_view value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// An action without a shortcut is valid; only a text that is present must meet the length limit
// and contain a system modifier.
bool valid_accelerator(const std::optional<std::string>& accelerator) {
  return !accelerator.has_value() || (accelerator->size() <= kMaxAcceleratorBytes &&
                                      shortcut_has_system_modifier(*accelerator));
}

// Adds the widths of the open sidebars to the window width (layouts before version 2 measured
// the window without them).
void add_open_sidebars(WorkspaceLayoutSettings& layout) {
  // With a window width of 608, an open sidebar of 256 and an open context sidebar of 304, the
  // result is 608 + 256 + 304 = 1168. Running this twice would add the widths twice, so callers
  // raise the layout version afterwards.
  if (layout.workspace_sidebar_open) layout.workspace_width += layout.workspace_sidebar_width;
  if (layout.workspace_context_sidebar_open) {
    layout.workspace_width += layout.workspace_context_width;
  }
}

}  // namespace

Shortcuts default_shortcuts() {
  Shortcuts shortcuts;
  for (const auto& shortcut : kDefaultShortcuts) {
    shortcuts.emplace(std::string(shortcut.action), std::string(shortcut.accelerator));
  }
  return shortcuts;
}

std::string_view default_language() { return "auto"; }

SettingsSnapshot SettingsSnapshot::of(const SettingsState& settings, std::uint64_t revision) {
  return {settings.focus_mode, settings.application, settings.workspace_layout, settings.shortcuts,
          revision};
}

SettingsState SettingsSnapshot::settings() const {
  return {focus_mode, application, workspace_layout, shortcuts};
}

// ---- Reading

Path settings_file_path(const Path& data_directory) {
  return data_directory / kSettingsFileName;
}

Result<std::optional<std::string>, FileReadError> read_settings_file(const Path& path) {
  // Looking the file up first separates "no file yet" from other failures, such as a denied
  // directory, which are returned as errors.
  if (const int code = metadata_error(path)) {
    if (is_absent_error(code)) return std::optional<std::string>();
    return Err(file_read_error(code));
  }
  auto bytes = read_settings_bytes(path);
  if (!bytes.ok()) {
    // Removed between the look-up and the read.
    if (is_absent_error(bytes.error().code)) return std::optional<std::string>();
    return Err(std::move(bytes).error());
  }
  return std::optional<std::string>(std::move(bytes).value());
}

Result<std::optional<SettingsState>> read_settings_at(const Path& path) {
  auto read = read_settings_file(path);
  if (!read.ok()) return Err(std::move(read).error().message);
  std::optional<std::string> bytes = std::move(read).value();
  if (!bytes) return std::optional<SettingsState>();
  // A text that does not parse returns its error here. It is not treated as absent, so the caller
  // does not mistake a damaged file for a first launch.
  SettingsState settings = KESTRO_TRY(json::from_text<SettingsState>(*bytes));
  return std::optional<SettingsState>(normalize_settings(std::move(settings)));
}

Result<std::optional<SettingsState>> read_settings_state(const Path& data_directory) {
  return read_settings_at(settings_file_path(data_directory));
}

// ---- Normalising

bool shortcut_has_system_modifier(std::string_view accelerator) {
  // Everything after the last "+" is the key and is not examined. "Ctrl+Shift+S" leaves
  // "Ctrl+Shift" and succeeds on "Ctrl"; "Shift+S" fails because Shift alone is not a system
  // modifier, and "F5" fails for want of a "+".
  const std::size_t last_plus = accelerator.rfind('+');
  if (last_plus == std::string_view::npos) return false;
  std::string_view modifiers = accelerator.substr(0, last_plus);
  while (true) {
    const std::size_t plus = modifiers.find('+');
    // Without a further "+" the length is npos, and substr then takes all that remains.
    const std::string_view part = modifiers.substr(0, plus);
    if (!part.empty()) {
      std::string lower(part);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      for (std::string_view name : kSystemModifiers) {
        if (lower == name) return true;
      }
    }
    if (plus == std::string_view::npos) return false;
    modifiers.remove_prefix(plus + 1);
  }
}

bool accelerators_conflict(std::string_view a, std::string_view b) {
  const auto parsed_a = text::parse_accelerator(a);
  const auto parsed_b = text::parse_accelerator(b);
  // When either text cannot be parsed, only identical texts count as a conflict.
  if (parsed_a.ok() && parsed_b.ok()) return *parsed_a == *parsed_b;
  return a == b;
}

// The order of the steps matters. Unknown actions go first, so that their shortcuts cannot block a
// default, and shortcuts without a system modifier are cleared before the conflict test for the
// same reason. Missing actions are filled in last, against what has survived.
void normalize_shortcuts(Shortcuts& shortcuts) {
  std::erase_if(shortcuts, [](const auto& entry) { return !is_action(entry.first); });

  if (auto capture = shortcuts.find(std::string(kCaptureAction));
      capture != shortcuts.end() && capture->second.has_value()) {
    for (std::string_view old : kOldCaptureAccelerators) {
      if (*capture->second == old) capture->second = std::string(kCaptureDefault);
    }
  }

  for (auto& [action, accelerator] : shortcuts) {
    if (accelerator && !shortcut_has_system_modifier(*accelerator)) accelerator.reset();
  }

  // An action that is present without a shortcut is skipped, so a cleared shortcut does not get
  // its default back. Each default added here joins the map and is therefore also compared with
  // the defaults that follow.
  for (const auto& shortcut : kDefaultShortcuts) {
    const std::string action(shortcut.action);
    if (shortcuts.contains(action)) continue;
    const bool conflicts =
        std::any_of(shortcuts.begin(), shortcuts.end(), [&](const auto& entry) {
          return entry.second && accelerators_conflict(shortcut.accelerator, *entry.second);
        });
    // On a conflict the action is still added, but without a shortcut: the existing entry keeps
    // the keys, and every known action is present afterwards.
    std::optional<std::string> accelerator;
    if (!conflicts) accelerator = std::string(shortcut.accelerator);
    shortcuts.emplace(action, std::move(accelerator));
  }
}

SettingsState normalize_settings(SettingsState settings) {
  normalize_shortcuts(settings.shortcuts);
  ApplicationSettings& application = settings.application;
  // Stealth mode is derived only when it is missing. A stored show_in_dock of false gives true; a
  // value of true or none gives false, because an empty optional never equals false.
  if (!application.stealth_mode.has_value()) {
    application.stealth_mode = application.show_in_dock == false;
  }
  // The two older members are cleared after the derivation above, which still needs show_in_dock.
  application.hide_during_screen_sharing.reset();
  application.show_in_dock.reset();
  return settings;
}

// ---- Validating

Status validate_settings(const SettingsState& settings) {
  // Checked first and returned with its own text; every failure below is reported as
  // kInvalidSettings, including the workspace frame's, whose own error text is dropped.
  KESTRO_TRY(settings.focus_mode.validate());

  const ApplicationSettings& application = settings.application;
  const WorkspaceLayoutSettings& layout = settings.workspace_layout;
  const WindowGeometry workspace{layout.workspace_width, layout.workspace_height, layout.workspace_position_x,
                                 layout.workspace_position_y};
  const bool valid =
      one_of(kLanguages, application.language) && application.stealth_mode.has_value() &&
      one_of(kThemes, application.theme) &&
      within(layout.workspace_context_width, 264, 420) &&
      within(layout.workspace_sidebar_width, 210, 320) &&
      workspace.validate(/*in_focus_mode=*/false).ok() &&
      layout.workspace_layout_version >= 1 &&
      layout.workspace_layout_version <= kCurrentLayoutVersion &&
      std::all_of(settings.shortcuts.begin(), settings.shortcuts.end(),
                  [](const auto& entry) { return valid_accelerator(entry.second); });
  if (!valid) return Err(kInvalidSettings);
  return {};
}

// ---- Layout versions

bool migrate_layout_at_launch(SettingsState& settings) {
  // Returns true when the document was changed. A document already at the current version is left
  // alone, so a second call does nothing.
  WorkspaceLayoutSettings& layout = settings.workspace_layout;
  if (layout.workspace_layout_version >= kCurrentLayoutVersion) return false;
  if (layout.workspace_layout_version <= 1) {
    // The old default sidebar widths and window sizes give way to the current defaults.
    if (layout.workspace_sidebar_width == 240) layout.workspace_sidebar_width = 256;
    // The sidebar widths are updated before they are added to the window width below, so the sum
    // uses the new ones.
    if (layout.workspace_context_width == 288) layout.workspace_context_width = 304;
    static constexpr std::pair<double, double> kOldDefaultSizes[] = {
        {780, 520}, {1280, 720}, {824, 548}, {1152, 648}, {1440, 810}};
    for (const auto& [width, height] : kOldDefaultSizes) {
      // Both sides must match an old default: 1280 by 720 is replaced, while 1280 by 700 counts as
      // a chosen size and stays.
      if (layout.workspace_width == width && layout.workspace_height == height) {
        layout.workspace_width = 608;
        layout.workspace_height = 660;
        break;
      }
    }
    // Comes after the size replacement, because 608 is a width without sidebars. An old 1280 by
    // 720 window with only its 240 wide sidebar open ends up 608 + 256 = 864 wide.
    add_open_sidebars(layout);
  }
  // Positions saved under an older layout may no longer fit the frame.
  layout.workspace_position_x.reset();
  // Clearing applies to every older version, and to the Focus Mode frame as well as the workspace.
  layout.workspace_position_y.reset();
  settings.focus_mode.position_x.reset();
  settings.focus_mode.position_y.reset();
  layout.workspace_layout_version = kCurrentLayoutVersion;
  return true;
}

// Milder than the launch migration: it adds open sidebars to version 1 widths, but keeps the
// positions and any size or width equal to an old default. Raising the version stops a later save
// from adding the sidebars again.
void migrate_layout_on_save(WorkspaceLayoutSettings& layout) {
  if (layout.workspace_layout_version >= kCurrentLayoutVersion) return;
  if (layout.workspace_layout_version <= 1) add_open_sidebars(layout);
  layout.workspace_layout_version = kCurrentLayoutVersion;
}

// ---- Writing

std::string settings_file_text(const SettingsState& settings) {
  return json::to_pretty(settings);
}

// ---- Testing seam

namespace testing {

// The thread's pointer refers to this object's own member, so the scope must stay in place and end
// on the thread that created it. Remembering the previous pointer lets scopes nest, provided the
// inner one ends first.
ReadFaultScope::ReadFaultScope(ReadFaults faults)
    : faults_(faults), previous_(t_read_faults) {
  t_read_faults = &faults_;
}

ReadFaultScope::~ReadFaultScope() { t_read_faults = previous_; }

}  // namespace testing

}  // namespace kestro::settings
