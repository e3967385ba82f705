/*
 * Answers small questions about the system for the front end, with each function free of state of
 * its own. For the time preferences, system_date_time_preferences takes a locale name from the
 * environment and hands it to date_time_preferences, which asks ICU for an hour pattern and lets
 * hour12_of_pattern read the clock type from it. Launch at login goes straight to the manager that
 * the caller passes in.
 */
#include "src/shell/system_services.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

namespace kestro::app {

Result<bool> get_launch_at_login(framework::autostart::LaunchAtLogin& manager) { return manager.is_enabled(); }

Result<bool> set_launch_at_login(framework::autostart::LaunchAtLogin& manager, bool enabled) {
  const bool now = KESTRO_TRY(manager.is_enabled());
  // Nothing is written when the state already matches.
  if (now != enabled) KESTRO_TRY(enabled ? manager.enable() : manager.disable());
  // Read back: the reply is the state in force, whatever the request was.
  return manager.is_enabled();
}

std::optional<bool> hour12_of_pattern(std::optional<std::string_view> pattern) {
  if (!pattern) return std::nullopt;
  // In "'h' HH" the quoted h is skipped and H decides, giving false. A doubled quote flips the
  // flag twice and so changes nothing.
  bool quoted = false;
  for (const char c : *pattern) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && (c == 'h' || c == 'K')) {
      return true;
    } else if (!quoted && (c == 'H' || c == 'k')) {
      return false;
    }
  }
  return std::nullopt;
}

std::string locale_tag(std::string_view posix_locale) {
  std::string_view name = posix_locale.substr(0, posix_locale.find('@'));
  name = name.substr(0, name.find('.'));
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::string time_locale_from_environment() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    // A variable that is set but empty counts as unset, so the next one is tried.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

DateTimePreferences date_time_preferences(std::string_view posix_locale) {
  std::string identifier(posix_locale.substr(0, posix_locale.find('@')));
  identifier = identifier.substr(0, identifier.find('.'));
  // The cuts above come first so that "C.UTF-8" is recognised as "C" too.
  const icu::Locale locale = identifier.empty() || identifier == "C" || identifier == "POSIX"
                                 ? icu::Locale::getDefault()
                                 : icu::Locale(identifier.c_str());

  DateTimePreferences preferences;
  // The same test as above, so that the tag and the hour pattern describe one locale. ICU's own
  // names also use "_", which locale_tag replaces.
  preferences.locale = locale_tag(identifier.empty() || identifier == "C" || identifier == "POSIX" ? locale.getName()
                                                                                                    : posix_locale);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  // An ICU failure costs only the 12-hour flag: the locale is already filled in and hour12 stays
  // unset.
  if (U_FAILURE(status) || !generator) return preferences;
  const icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString(u"j"), status);
  if (U_FAILURE(status)) return preferences;
  std::string pattern;
  best.toUTF8String(pattern);
  preferences.hour12 = hour12_of_pattern(pattern);
  return preferences;
}

DateTimePreferences system_date_time_preferences() { return date_time_preferences(time_locale_from_environment()); }

std::optional<DebugBackendStatus> debug_backend_status(const appconfig::BuildConfiguration& configuration) {
  if (!configuration.debug_pane()) return std::nullopt;
  return DebugBackendStatus{};
}

}  // namespace kestro::app
