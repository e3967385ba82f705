/*
 * Stores command grants and their scopes and looks them up by exact command key and window label
 * pattern. A grant found for a window carries at most a scope id, which the caller resolves in a
 * second lookup.
 */
#include "framework/ipc/grants.h"

namespace kestro::framework {

void GrantTable::grant(std::string command_key, GrantEntry entry) {
  grants_[std::move(command_key)].push_back(std::move(entry));
}

// A second scope under the same id replaces the first, whereas grants for one command accumulate.
void GrantTable::add_scope(std::uint64_t id, CommandScope scope) { scopes_[id] = std::move(scope); }

const GrantEntry* GrantTable::find_grant(std::string_view window_label,
                                         std::string_view command_key) const {
  const auto it = grants_.find(command_key);
  if (it == grants_.end()) return nullptr;
  for (const GrantEntry& entry : it->second) {
    for (const std::string& pattern : entry.windows) {
      // The first match in the order of granting wins, and with it that entry's scope. The pointer
      // refers into the table, so a later grant for the same command may invalidate it.
      if (glob_match(pattern, window_label)) return &entry;
    }
  }
  return nullptr;
}

const CommandScope* GrantTable::scope(std::uint64_t id) const {
  const auto it = scopes_.find(id);
  return it == scopes_.end() ? nullptr : &it->second;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with single-star backtracking: linear in practice, no recursion.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Tries the star as an empty run first and remembers where to resume.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character: for "a*c" and "abcc" it grows from "" to "b"
      // to "bc".
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const auto bar = rest.find('|');
  // Both halves must be non-empty. Only the first bar splits, so "plugin:a|b|c" gives "a" and
  // "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

}  // namespace kestro::framework
