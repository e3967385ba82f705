/*
 * Gathers the locale, architecture and system version once and answers page commands from that
 * copy. Plugin::initialize takes the SystemInfo given to the constructor or else reads the system,
 * and handle_command dereferences the stored result, so initialize has to come first. A later
 * change of the environment does not show in the answers.
 */
#include "framework/addons/os_info.h"

#include "framework/app.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

namespace kestro::framework::os {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// VERSION_ID of os-release, without its quotes.
std::optional<std::string> distribution_version() {
  // The second file is read only when the first gives no usable VERSION_ID; a file that cannot be
  // opened simply yields no lines.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string value = line.substr(11);
      // Quotes are removed only as a matching pair; the size test keeps a lone quote from counting
      // as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> locale_tag(std::string_view posix_locale) {
  // language[_territory][.codeset][@modifier]
  std::string_view name = posix_locale.substr(0, posix_locale.find('@'));
  name = name.substr(0, name.find('.'));
  if (name == "C" || name == "POSIX") return std::nullopt;
  std::string tag;
  std::size_t subtag = 0;
  // Runs one step past the last character so that the final subtag is checked like the others. For
  // "en_GB" the separator at index 2 finds a subtag of 2 and adds the hyphen, and index 5 finds 2
  // again and ends the loop with "en-GB". An empty name or "en_" gets here with subtag 0 and gives
  // no tag.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_' || name[i] == '-') {
      // Subtags are 1 to 8 letters or digits; the first is the language, 2 to 8 letters.
      if (subtag == 0 || subtag > 8) return std::nullopt;
      if (i == name.size()) break;
      tag += '-';
      subtag = 0;
      continue;
    }
    const char c = name[i];
    if (!ascii_alnum(c)) return std::nullopt;
    if (tag.find('-') == std::string::npos && !ascii_alpha(c)) return std::nullopt;
    tag += c;
    ++subtag;
  }
  const std::size_t language = tag.find('-') == std::string::npos ? tag.size() : tag.find('-');
  if (language < 2) return std::nullopt;
  return tag;
}

std::optional<std::string> locale_from_environment(const std::function<const char*(const char*)>& getenv) {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (!value || !*value) continue;
    std::string_view text = value;
    if (std::string_view(variable) == "LANGUAGE") {
      // A priority list "fr_FR:fr:en": its first entry.
      const auto colon = text.find(':');
      text = text.substr(0, colon);
      if (text.empty()) continue;
    }
    // The first usable variable decides even when it makes no tag: with LANGUAGE unset, LC_ALL=C
    // and LANG=en_GB give none, not "en-GB".
    return locale_tag(text);
  }
  return std::nullopt;
}

SystemInfo current_system() {
  SystemInfo info;
  info.locale = locale_from_environment([](const char* name) { return std::getenv(name); });
  info.platform = "linux";
  utsname names{};
  const bool named = ::uname(&names) == 0;
  info.arch = named ? names.machine : "unknown";
  info.version = distribution_version().value_or(named ? names.release : "unknown");
  return info;
}

Status Plugin::initialize(App& app) {
  registered_ = std::make_shared<SystemInfo>(info_ ? *info_ : current_system());
  app.manage(registered_);
  return {};
}

bool Plugin::handle_command(std::string_view command, Invocation& call) {
  const SystemInfo& info = *registered_;
  if (command == "locale") {
    call.reply().resolve(info.locale ? json::Value(*info.locale) : json::Value(nullptr));
    return true;
  }
  if (command == "platform") return call.reply().resolve(info.platform), true;
  if (command == "arch") return call.reply().resolve(info.arch), true;
  if (command == "version") return call.reply().resolve(info.version), true;
  return false;
}

}  // namespace kestro::framework::os
