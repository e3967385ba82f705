// Which window may call which framework command.
//
// Framework and add-on commands are addressed "plugin:<add-on>|<command>" and run only for a
// window that holds a grant for them. The table is filled by the application's built-in
// configuration at start-up and never changes afterwards. The application's own commands are not
// in it: every window may call those.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace kestro::framework {

// A command scope: values (for example {"url": pattern}) that narrow what a granted command
// may act on.
struct CommandScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// One grant of a command: the window labels it covers, as glob patterns ('*' any run of
// characters, '?' one character), and the scope it runs in, if any.
struct GrantEntry {
  std::vector<std::string> windows;
  std::optional<std::uint64_t> scope;
};

// The check the IPC layer makes for every framework command.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // The grant that admits `command_key` for the window `window_label`, or nullptr when none does.
  virtual const GrantEntry* find_grant(std::string_view window_label,
                                       std::string_view command_key) const = 0;
  virtual const CommandScope* scope(std::uint64_t id) const = 0;
};

class GrantTable final : public CommandAuthority {
 public:
  // Adds a grant entry for `command_key` ("plugin:window|set_title"). A command may have several.
  void grant(std::string command_key, GrantEntry entry);
  void add_scope(std::uint64_t id, CommandScope scope);

  const GrantEntry* find_grant(std::string_view window_label,
                               std::string_view command_key) const override;
  const CommandScope* scope(std::uint64_t id) const override;

  const std::map<std::string, std::vector<GrantEntry>, std::less<>>& grants() const { return grants_; }

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants_;
  std::map<std::uint64_t, CommandScope> scopes_;
};

// Glob match of a whole label: '*' matches any run of characters, '?' any one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The key of a framework command name: "plugin:event|listen" -> add-on "event", command "listen".
struct PluginCommand {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

}  // namespace kestro::framework
