/*
 * Reduces a URL to its scheme and authority by scanning the text, then decides on navigation and
 * command calls by comparing that result with the app origin. Text that does not parse yields
 * "null", which cannot equal the app origin, so the comparison fails without a separate error
 * path.
 */
#include "framework/ipc/origin.h"

#include "framework/ipc/http.h"
#include "base/text/ascii.h"

namespace kestro::framework {
namespace {

bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "null";
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return "null";
  }
  if (url.substr(colon, 3) != "://") return "null";
  const std::string_view rest = url.substr(colon + 3);
  // Without a delimiter this is npos, and the authority is all that remains.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Credentials are not part of an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return "null";
  return text::ascii_lower(url.substr(0, colon)) + "://" + text::ascii_lower(authority);
}

std::string app_url(std::string_view path) {
  std::string out(kAppOrigin);
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

std::optional<std::string> app_path(std::string_view url) {
  if (origin_of(url) != kAppOrigin) return std::nullopt;
  // The origin check above guarantees that "://" is present, so find cannot return npos here.
  std::string_view rest = url.substr(url.find("://") + 3);
  const auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos || rest[slash] != '/') return std::string("/");
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

Navigation decide_navigation(std::string_view url) {
  if (origin_of(url) == kAppOrigin) return Navigation::kAllow;
  if (url == "about:blank" || url == "about:srcdoc") return Navigation::kAllow;
  return Navigation::kRefuse;
}

bool may_call_commands(std::string_view webview_url,
                       const std::optional<std::string>& origin_header) {
  if (origin_of(webview_url) != kAppOrigin) return false;
  if (!origin_header) return false;
  return text::ascii_lower(*origin_header) == kAppOrigin;
}

}  // namespace kestro::framework
