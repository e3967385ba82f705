// Scrubbing of everything that leaves the process: secrets, the user's home directory, other
// users' home folders and file names in personal folders are replaced, and the values of
// sensitive member names are blanked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/telemetry/reporting_client.h"

namespace kestro::telemetry {

// What replaces a secret, a personal file name or a sensitive value.
inline constexpr std::string_view kFiltered = "[Filtered]";

// Whether a member's value must be blanked: its name, with "_" and "-" removed and lower-cased in
// ASCII, equals one of the sensitive names ("text", "body", "token", "email", "access_token",
// "private_key", "x-api-key", "code", ...) taken the same way, so accessToken and api-key count.
// Never a substring match: tokens, userEmail and codec do not.
bool sensitive_key(std::string_view name);

// The home directory rule: HOME, used only when set, valid UTF-8 and longer than 3 bytes once
// every trailing "/" and "\" is stripped.
std::optional<std::string> home_directory_from(const char* home);

// home_directory_from() of this process's environment, looked up once.
const std::optional<std::string>& home_directory();

// Scrubbing with a given home directory (none: the home step is skipped).
class Scrubber {
 public:
  explicit Scrubber(std::optional<std::string> home);

  // Applies, in order: secrets and provider keys -> "[Filtered]"; the home directory (and its
  // JSON-escaped form when it holds backslashes) -> "~" where it ends at a path boundary (not
  // inside a longer name); other home folders -> "~"; file names in personal folders ->
  // "[Filtered]"; then
  // credential parameters in queries and fragments, Basic credentials after an Authorization
  // header name, URL user information and JSON web tokens -> "[Filtered]". Text that is not
  // valid UTF-8 is read with replacement characters.
  std::string scrub_text(std::string_view text) const;

  // Recursive: texts through scrub_text, the values of sensitive members replaced by
  // "[Filtered]" whatever their type. Member names, numbers, booleans and null stay. A member named
  // code keeps an error code ("AUTH_FAILED", "os error 111", "UnexpectedEof"): any other value of
  // it, such as the e-mail code or an authorization code, is a credential.
  void scrub(json::Value& value) const;

 private:
  std::optional<std::string> home_;
  std::optional<std::string> escaped_home_;
};

// With the process's home directory.
std::string scrub_text(std::string_view text);
void scrub(json::Value& value);

}  // namespace kestro::telemetry
