// Which window may call which framework command, and what the opener may open.
//
// The three windows of the application ("main", the workspace; "settings"; "about") each hold
// exactly the framework commands their views call; any other label holds none. The application's
// own commands are not in the table: the framework passes them to the command router for every
// window. The table is resolved at start-up from permission names of the catalogue and never
// changes afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "framework/ipc/grants.h"
#include "framework/ipc/ipc.h"
#include "src/appconfig/permission_catalogue.h"
#include "src/names/names.h"

namespace kestro::appconfig {

using names::kAboutWindow;
using names::kMainWindow;
using names::kSettingsWindow;

// The command scopes of `open_url`: the opener's allow-list, which the Settings and About windows
// open within, and the workspace's, which also opens the links of answers.
inline constexpr std::uint64_t kOpenerScope = 1;
inline constexpr std::uint64_t kAnswerLinkScope = 2;

// Permissions granted together to a set of windows, by full permission name, each with the
// command scope it runs in, if any.
struct PermissionGrant {
  std::string permission;
  std::optional<std::uint64_t> scope;
};
struct Capability {
  std::vector<std::string> windows;
  std::vector<PermissionGrant> permissions;
};

// The grants of the three windows.
std::vector<Capability> window_capabilities();

// Command scope 1: the six {"url": pattern} entries `open_url` may open, from the deployment
// values; no deny entries.
framework::CommandScope opener_allow_list();

// The workspace's scope: the six entries and any mail, telephone, http or https address
// ("mailto:*", "tel:*", "http://*", "https://*"), the links an answer may carry. No deny entries.
framework::CommandScope answer_link_allow_list();

// Resolves the capabilities through the catalogue into the grant table, command key by command
// key in ascending order, one grant entry per capability that reaches the key, and adds the
// opener's scopes. Fails for an unknown permission or an invalid window pattern.
Result<framework::GrantTable> build_grant_table(const PermissionCatalogue& catalogue,
                                               const std::vector<Capability>& capabilities);

// The check the framework makes for every framework command: the grant table, with the catalogue
// kept beside it for look-ups by permission name.
class RuntimeAuthority final : public framework::CommandAuthority {
 public:
  RuntimeAuthority(PermissionCatalogue catalogue, framework::GrantTable grants)
      : catalogue_(std::move(catalogue)), grants_(std::move(grants)) {}

  const framework::GrantEntry* find_grant(std::string_view window_label,
                                          std::string_view command_key) const override {
    return grants_.find_grant(window_label, command_key);
  }
  const framework::CommandScope* scope(std::uint64_t id) const override { return grants_.scope(id); }

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const framework::GrantTable& grants() const { return grants_; }

 private:
  PermissionCatalogue catalogue_;
  framework::GrantTable grants_;
};

// The catalogue, the windows' grant table and the opener's scope, as one authority.
Result<std::shared_ptr<const RuntimeAuthority>> build_runtime_authority();

// How far a "*" in the query of an opener pattern (after its first "?") reaches. In an allow entry
// it stands for one parameter's value and never spans "&" or "#", so that "...?subject=*" admits
// exactly one subject and nothing after it; in a deny entry it reaches over anything, so that what
// the entry refuses is never narrowed by further parameters.
enum class QueryStar { kOneValue, kAnyRun };

// Whether `url` matches an opener pattern. Every character other than "*" (including "?") stands
// for itself. A "*" before the pattern's first "?" stands for any run of characters ("https://*"
// is any https address, whatever its query and fragment); one after it, as `query_star` says.
bool url_pattern_matches(std::string_view pattern, std::string_view url,
                         QueryStar query_star = QueryStar::kOneValue);

// The address `open_url` (arguments `url` and an optional `with`) may open under the scope that
// admitted the call: the URL in its normalised form, when an allow entry of the scope matches it
// and no deny entry does, it carries no user name or password, and, for a mailto: address, it
// holds no encoded line break ("%0A", "%0D") and no query field other than to, cc, bcc, subject
// and body; otherwise kUrlNotAllowed. The caller opens exactly this form, the one that was
// checked. The application named by `with` is never used: an allowed URL opens with the desktop's
// default handler. A call without a scope opens nothing.
Result<std::string> open_url_target(const framework::CommandScope* scope, const json::Value& args);

}  // namespace kestro::appconfig
