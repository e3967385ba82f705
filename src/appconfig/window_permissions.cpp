#include "src/appconfig/window_permissions.h"

#include <algorithm>
#include <map>

#include "base/text/ascii.h"
#include "base/url/url.h"
#include "framework/ipc/errors.h"
#include "src/appconfig/errors.h"
#include "src/deployment/deployment.h"

namespace kestro::appconfig {
namespace {

constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// A window pattern is a glob over labels: it must name at least one character and hold only
// visible ASCII, so that it can match a label at all.
Status check_window_pattern(std::string_view pattern) {
  if (pattern.empty()) return Err(kInvalidWindowPattern);
  for (char c : pattern) {
    if (c <= ' ' || c > '~') return Err(std::string(kInvalidWindowPattern) + " " + std::string(pattern));
  }
  return {};
}

PermissionGrant grant(std::string permission, std::optional<std::uint64_t> scope = std::nullopt) {
  return PermissionGrant{std::move(permission), scope};
}

// "%0A" or "%0D", in either letter case.
bool has_encoded_line_break(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%' || text[i + 1] != '0') continue;
    const char kind = text[i + 2];
    if (kind == 'a' || kind == 'A' || kind == 'd' || kind == 'D') return true;
  }
  return false;
}

// The fields of a mailto: query ("a=1&b=2") are only those a mail program fills a new message
// with: no attachment, no header of the page's choosing.
bool has_only_message_fields(std::string_view query) {
  static constexpr std::string_view kMessageFields[] = {"to", "cc", "bcc", "subject", "body"};
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view field = query.substr(0, end);
    const std::string name = text::ascii_lower(field.substr(0, field.find('=')));
    if (std::find(std::begin(kMessageFields), std::end(kMessageFields), name) == std::end(kMessageFields)) {
      return false;
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return true;
}

std::vector<std::string> labels(std::initializer_list<std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

std::vector<Capability> window_capabilities() {
  std::vector<Capability> capabilities;

  // Every window: the entry module subscribes to events (theme, language, heartbeat probes), reads
  // the OS locale and platform (analytics' common properties), hands error reports to the native
  // client, is moved from its drag regions and closes its own window from the keyboard.
  Capability every_window;
  every_window.windows = labels({kAboutWindow, kMainWindow, kSettingsWindow});
  every_window.permissions = {
      grant("core:event:allow-listen"),
      grant("core:event:allow-unlisten"),
      grant("core:window:allow-close"),
      grant("core:window:allow-start-dragging"),
      grant("os:allow-locale"),
      grant("os:allow-platform"),
      grant("sentry:default"),
  };
  capabilities.push_back(std::move(every_window));

  // Every view can open the maker's links; the workspace also opens the https links of the answers
  // it shows.
  Capability maker_links;
  maker_links.windows = labels({kAboutWindow, kSettingsWindow});
  maker_links.permissions = {grant("opener:allow-open-url", kOpenerScope)};
  capabilities.push_back(std::move(maker_links));
  Capability answer_links;
  answer_links.windows = labels({kMainWindow});
  answer_links.permissions = {grant("opener:allow-open-url", kAnswerLinkScope)};
  capabilities.push_back(std::move(answer_links));

  // The workspace and Settings emit events to the other windows (settings previews, shortcut
  // registration status, update requests); the About window only listens.
  Capability emitters;
  emitters.windows = labels({kMainWindow, kSettingsWindow});
  emitters.permissions = {grant("core:event:allow-emit")};
  capabilities.push_back(std::move(emitters));

  // The About content (the About window and Settings' About tab) reads the version; both windows
  // set their localized native title.
  Capability auxiliary;
  auxiliary.windows = labels({kAboutWindow, kSettingsWindow});
  auxiliary.permissions = {grant("core:app:allow-version"), grant("core:window:allow-set-title")};
  capabilities.push_back(std::move(auxiliary));

  // The workspace alone: global shortcuts, the state of its own window for the geometry it saves,
  // and the resizing lock of its sign-in, deletion and onboarding screens. (Maximising from a drag
  // region comes back with the framework's window commands, which it does not answer yet: a grant
  // is only given for a command some window can actually call.)
  Capability workspace;
  workspace.windows = labels({kMainWindow});
  workspace.permissions = {
      grant("global-shortcut:allow-register"),
      grant("global-shortcut:allow-unregister-all"),
      grant("core:window:allow-is-fullscreen"),
      grant("core:window:allow-is-maximized"),
      grant("core:window:allow-is-minimized"),
      grant("core:window:allow-is-visible"),
      grant("core:window:allow-scale-factor"),
      grant("core:window:allow-inner-size"),
      grant("core:window:allow-outer-position"),
      grant("core:window:allow-is-resizable"),
      grant("core:window:allow-set-resizable"),
      grant("core:window:allow-is-maximizable"),
      grant("core:window:allow-set-maximizable"),
  };
  capabilities.push_back(std::move(workspace));
  return capabilities;
}

framework::CommandScope opener_allow_list() {
  const DeploymentValues& values = deployment();
  const std::string website(values.website_origin);
  const std::string support = "mailto:" + std::string(values.support_email);
  framework::CommandScope scope;
  for (const std::string& pattern : {
           website,
           website + "/terms",
           std::string("ms-windows-store://downloadsandupdates"),
           "ms-windows-store://review/?ProductId=" + std::string(values.store_listing_id),
           support,
           support + "?subject=*",
       }) {
    scope.allow.push_back(json::Value{{"url", pattern}});
  }
  return scope;
}

framework::CommandScope answer_link_allow_list() {
  framework::CommandScope scope = opener_allow_list();
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    scope.allow.push_back(json::Value{{"url", pattern}});
  }
  return scope;
}

Result<framework::GrantTable> build_grant_table(const PermissionCatalogue& catalogue,
                                               const std::vector<Capability>& capabilities) {
  // Command key -> its grant entries, one per capability that reaches it, in capability order.
  std::map<std::string, std::vector<framework::GrantEntry>, std::less<>> entries;
  for (const Capability& capability : capabilities) {
    for (const std::string& window : capability.windows) KESTRO_TRY(check_window_pattern(window));
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> reached;
    for (const PermissionGrant& permission : capability.permissions) {
      for (const AllowedCommand& command : KESTRO_TRY(catalogue.resolve(permission.permission))) {
        reached.emplace(command.key, permission.scope);
      }
    }
    for (const auto& [key, scope] : reached) {
      entries[key].push_back(framework::GrantEntry{capability.windows, scope});
    }
  }
  framework::GrantTable table;
  for (auto& [key, list] : entries) {
    for (auto& entry : list) table.grant(key, std::move(entry));
  }
  table.add_scope(kOpenerScope, opener_allow_list());
  table.add_scope(kAnswerLinkScope, answer_link_allow_list());
  return table;
}

Result<std::shared_ptr<const RuntimeAuthority>> build_runtime_authority() {
  PermissionCatalogue catalogue = PermissionCatalogue::build();
  framework::GrantTable grants = KESTRO_TRY(build_grant_table(catalogue, window_capabilities()));
  return std::shared_ptr<const RuntimeAuthority>(
      std::make_shared<RuntimeAuthority>(std::move(catalogue), std::move(grants)));
}

bool url_pattern_matches(std::string_view pattern, std::string_view url, QueryStar query_star) {
  // The pattern positions the URL read so far can have reached, advanced one character at a time:
  // linear in the URL for a given pattern, with no backtracking and no recursion.
  const std::size_t query = pattern.find('?');
  auto star_takes = [&](std::size_t p, char c) {
    const bool in_query = query != std::string_view::npos && p > query;
    return !(in_query && query_star == QueryStar::kOneValue && (c == '&' || c == '#'));
  };
  // A "*" may also stand for nothing: reaching it reaches the position after it.
  auto through_stars = [&pattern](std::vector<char>& reached) {
    for (std::size_t p = 0; p < pattern.size(); ++p) {
      if (reached[p] && pattern[p] == '*') reached[p + 1] = 1;
    }
  };
  std::vector<char> now(pattern.size() + 1, 0);
  std::vector<char> next(pattern.size() + 1, 0);
  now[0] = 1;
  through_stars(now);
  for (char c : url) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
      if (!now[p]) continue;
      if (pattern[p] == '*' ? star_takes(p, c) : pattern[p] == c) {
        next[pattern[p] == '*' ? p : p + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    through_stars(next);
    now.swap(next);
  }
  return now[pattern.size()] != 0;
}

Result<std::string> open_url_target(const framework::CommandScope* scope, const json::Value& args) {
  const auto it = args.find("url");
  if (it == args.end() || it->is_null()) {
    return Err(framework::argument_error(kOpenUrlCommand, "url", framework::kMissingKey));
  }
  if (!it->is_string()) {
    return Err(framework::argument_error(kOpenUrlCommand, "url", "invalid type: expected a string"));
  }
  if (!scope) return Err(kUrlNotAllowed);
  auto parsed = url::parse(it->get<std::string>());
  if (!parsed.ok()) return Err(kUrlNotAllowed);
  // Credentials in an address are never handed on, whatever the pattern admits.
  if (!parsed->username().empty() || !parsed->password().empty()) return Err(kUrlNotAllowed);

  // The address as the URL standard writes it, so that letter case, default ports, escapes and
  // white space cannot slip past a pattern; a web origin is matched without the "/" the standard
  // adds after it.
  std::string normalised = parsed->href();
  if ((parsed->scheme() == "https" || parsed->scheme() == "http") && parsed->path() == "/" &&
      !parsed->has_query() && !parsed->has_fragment()) {
    normalised.pop_back();
  }
  // A mail program turns the fields of a mailto: address into header lines: an encoded line break
  // there would start another header (a "Bcc:", an attachment) of the page's choosing.
  if (parsed->scheme() == "mailto" &&
      (has_encoded_line_break(normalised) || (parsed->has_query() && !has_only_message_fields(parsed->query())))) {
    return Err(kUrlNotAllowed);
  }
  auto matches = [&normalised](const std::vector<json::Value>& entries, QueryStar query_star) {
    for (const json::Value& entry : entries) {
      if (!entry.is_object()) continue;
      const auto pattern = entry.find("url");
      if (pattern != entry.end() && pattern->is_string() &&
          url_pattern_matches(pattern->get_ref<const std::string&>(), normalised, query_star)) {
        return true;
      }
    }
    return false;
  };
  if (matches(scope->deny, QueryStar::kAnyRun) || !matches(scope->allow, QueryStar::kOneValue)) {
    return Err(kUrlNotAllowed);
  }
  return normalised;
}

}  // namespace kestro::appconfig
