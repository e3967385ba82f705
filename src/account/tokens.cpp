/*
 * Reads the auth service's rejections and tokens, testing the type of each JSON member before its
 * value is used. Malformed input becomes false or none instead of an error. The functions share no
 * state; same_account compares two results of token_claim.
 */
#include "src/account/tokens.h"

#include <array>

#include "base/codec/base64.h"
#include "base/text/ascii.h"
#include "src/account/errors.h"

namespace kestro::platform {

bool refresh_rejection_is_final(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const json::Value& reply = *parsed;
  // A string error_code decides alone: with an unlisted code the older form below is not
  // consulted, even if it would match.
  if (auto code = reply.find("error_code"); code != reply.end() && code->is_string()) {
    static constexpr std::array<std::string_view, 6> kFinal = {
        "user_banned",       "user_not_found",          "session_expired",
        "session_not_found", "refresh_token_not_found", "refresh_token_already_used"};
    const auto& text = code->get_ref<const std::string&>();
    for (std::string_view final_code : kFinal) {
      if (text == final_code) return true;
    }
    return false;
  }
  auto error = reply.find("error");
  auto description = reply.find("error_description");
  if (error != reply.end() && error->is_string() && *error == "invalid_grant" && description != reply.end() &&
      description->is_string()) {
    return text::ascii_lower(description->get_ref<const std::string&>()).find("invalid refresh token") !=
           std::string::npos;
  }
  return false;
}

std::optional<std::string> token_claim(std::string_view token, std::string_view claim) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  // For "h.p.s" the first dot is at 1, the rest is "p.s" and the payload "p"; without a second
  // dot, as in "h.p", the whole rest is the payload.
  const auto second = rest.find('.');
  const std::string_view payload = second == std::string_view::npos ? rest : rest.substr(0, second);
  auto bytes = codec::base64url_decode(payload);
  if (!bytes.ok()) return std::nullopt;
  auto claims = json::parse(*bytes);
  if (!claims.ok() || !claims->is_object()) return std::nullopt;
  auto member = claims->find(std::string(claim));
  if (member == claims->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

Status same_account(std::string_view a, std::string_view b) {
  if (token_claim(a, "sub") == token_claim(b, "sub")) return {};
  return Err(kAccountChanged);
}

Result<std::uint64_t> now_seconds(const time::Clock& clock) {
  const auto since_epoch = clock.wall().time_since_epoch();
  // Tested before the cast: half a second before the epoch would truncate to 0, and earlier times
  // would wrap to huge unsigned values.
  if (since_epoch.count() < 0) return Err(kInvalidSystemTime);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace kestro::platform
