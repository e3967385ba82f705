/*
 * Keeps launch at login in one desktop entry file: enabling writes it, disabling deletes it and a
 * query parses it afresh, so no answer is cached. Plugin::initialize builds the manager unless it
 * already holds one, then registers it with the app. The argument list it collects becomes the
 * Exec line when enable runs. Failures in the entry's methods come back as a fixed prefix, the
 * path and the text from GLib or the system.
 */
#include "framework/addons/autostart.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/os_error.h"
#include "framework/addons/errors.h"
#include "framework/app.h"

namespace kestro::framework::autostart {
namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

// Takes ownership of `error`: the message is copied before the free, so callers must not touch the
// pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Characters that make an argument need quotes in an Exec value.
bool needs_quotes(const std::string& arg) {
  // An empty argument has to be written as a pair of quotes, or it would vanish from the command
  // line.
  if (arg.empty()) return true;
  for (char c : arg) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Each character that gets a backslash is also in the needs_quotes set, so escapes occur only
// inside quotes. A percent sign alone needs none: {"/opt/My App/run", "50%", "a$b"} gives "/opt/My
// App/run" 50%% "a\$b".
std::string desktop_exec(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    std::string quoted;
    for (char c : arg) {
      // '%' starts a field code everywhere; inside quotes '"', '`', '$' and '\' take a backslash.
      if (c == '%') {
        quoted += "%%";
        continue;
      }
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    line += needs_quotes(arg) ? "\"" + quoted + "\"" : quoted;
  }
  return line;
}

std::filesystem::path autostart_file(const std::string& identifier) {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / (identifier + ".desktop");
}

XdgAutostart::XdgAutostart(std::filesystem::path file, std::string name, std::vector<std::string> argv)
    : file_(std::move(file)), name_(std::move(name)), argv_(std::move(argv)) {}

Result<bool> XdgAutostart::is_enabled() {
  if (::access(file_.c_str(), F_OK) != 0) {
    // Only a missing file means off; a folder that may not be searched, for example, is an error.
    if (errno == ENOENT) return false;
    return Err(std::string(addons::kAutostartUnreadable) + file_.string() + ": " + last_os_error());
  }
  GKeyFile* entry = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(entry, file_.c_str(), G_KEY_FILE_NONE, &error)) {
    g_key_file_free(entry);
    return Err(std::string(addons::kAutostartUnreadable) + file_.string() + ": " + take_error(error));
  }
  // GLib sets the error for an absent key and for a value that is not a boolean, so both give the
  // fallback. An entry with neither key is therefore on.
  auto flag = [&](const char* key, bool fallback) {
    GError* missing = nullptr;
    const gboolean value = g_key_file_get_boolean(entry, kGroup, key, &missing);
    if (missing) {
      g_error_free(missing);
      return fallback;
    }
    return value != FALSE;
  };
  const bool on = g_key_file_has_group(entry, kGroup) && !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) &&
                  flag("X-GNOME-Autostart-enabled", true);
  g_key_file_free(entry);
  return on;
}

Status XdgAutostart::enable() {
  std::error_code made;
  std::filesystem::create_directories(file_.parent_path(), made);
  if (made) return Err(std::string(addons::kAutostartUnwritable) + file_.string() + ": " + made.message());
  // Starting from an empty key file replaces an old entry whole, which also drops a Hidden=true
  // left in it.
  GKeyFile* entry = g_key_file_new();
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, name_.c_str());
  // GLib escapes backslashes once more for the key file, so a\$b is stored as a\\$b and reads back
  // unchanged.
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, desktop_exec(argv_).c_str());
  g_key_file_set_boolean(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(entry, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  GError* error = nullptr;
  // Written to a temporary file and renamed over the entry.
  const gboolean saved = g_key_file_save_to_file(entry, file_.c_str(), &error);
  g_key_file_free(entry);
  if (!saved)
    return Err(std::string(addons::kAutostartUnwritable) + file_.string() + ": " + take_error(error));
  return {};
}

Status XdgAutostart::disable() {
  // A file that is already gone counts as success, so disabling twice is harmless.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return Err(std::string(addons::kAutostartUnremovable) + file_.string() + ": " + last_os_error());
  }
  return {};
}

Status Plugin::initialize(App& app) {
  // A manager passed to the constructor, or built by an earlier call, is kept.
  if (!manager_) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Err(std::string("the program's path could not be read: ") + error.message());
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    const std::string& name =
        app.config().product_name.empty() ? app.config().identifier : app.config().product_name;
    manager_ = std::make_shared<XdgAutostart>(autostart_file(app.config().identifier), name, std::move(argv));
  }
  app.manage<LaunchAtLogin>(manager_);
  return {};
}

}  // namespace kestro::framework::autostart
