/*
 * Judges a browser's HTTP request in two steps: request_head_state tells from the bytes so far
 * whether to read on, and native_callback turns the first line of a head into the application's
 * redirect URI. Header fields after that line are never looked at.
 */
#include "src/account/callback_request.h"

#include <string>
#include <vector>

#include "base/text/utf8.h"

namespace kestro::platform {

HeadState request_head_state(std::string_view head) {
  // The end marker is tested before the size, so a head that passes the limit in its last piece
  // still counts as whole.
  if (head.find("\r\n\r\n") != std::string_view::npos) {
    return text::is_valid_utf8(head) ? HeadState::kWhole : HeadState::kRefused;
  }
  return head.size() >= kCallbackHeadLimit ? HeadState::kRefused : HeadState::kComing;
}

std::optional<url::Url> native_callback(std::string_view head, const url::Url& loopback, const url::Url& redirect_uri) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  const std::string_view target = words[1];
  // A target such as "//host/x" would resolve to another host, and the path comparison below
  // ignores the host.
  if (!target.starts_with('/') || target.starts_with("//")) return std::nullopt;
  auto resolved = url::parse(target, &loopback);
  if (!resolved.ok() || resolved->has_fragment() || resolved->path() != loopback.path()) return std::nullopt;
  url::Url callback = redirect_uri;
  // Replaces the whole query: "?code=abc" is carried over, and without one the result has none.
  callback.set_query(resolved->has_query() ? std::optional<std::string_view>(resolved->query()) : std::nullopt);
  return callback;
}

}  // namespace kestro::platform
