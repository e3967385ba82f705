#include "src/telemetry/scrubbing.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace kestro::telemetry {
namespace {

// Compared after removing "_" and "-" and folding ASCII case, so that accessToken, access-token
// and ACCESS_TOKEN are all the same name.
constexpr std::array<std::string_view, 32> kSensitiveNames = {
    "text",    "body",    "token",   "email",    "cookie",     "secret",
    "apikey",  "prompt",  "answer",  "api_key",  "content",    "password",
    "transcript", "access_token", "authorization", "refresh_token",
    "id_token", "client_secret", "private_key", "session_token", "passwd", "pwd",
    "x_api_key", "auth", "credentials", "otp", "code", "cookies", "set_cookie", "jwt",
    "x-goog-api-key", "emailAddress",
};

// Bearer credentials, vendor secret keys (OpenAI "sk-", Supabase "sb_secret_") and credential
// query parameters with their name. A bearer token is taken with the whole token alphabet
// ("~", "+", "/" and trailing "=" besides word characters, "." and "-"): stopping at the first
// "+" or "/" of a base64 token would leave most of it in the report.
constexpr std::string_view kSecrets =
    R"RE((?i)Bearer\s+[\w.\-~+/]+=*|\b(?:sk-|sb_secret_)[\w\-]+|([?&](?:token|key|api_key|code|access_token|refresh_token)=)[^&\s]+)RE";

// A Windows user folder up to its name, or /Users/<name> and /home/<name> where no word, ".",
// "-", "/" or "~" directly precedes them (group 1 keeps that character).
constexpr std::string_view kHomes =
    R"RE((?i:\b[a-z]:[\\/]+(?:users|documents and settings)[\\/]+[^\\/"'<>:|\r\n]+)|(^|[^\w.\-/~])/(?:Users|home)/[^/\s"'<>:|]+)RE";

// What follows a personal folder under "~" (group 1 keeps "~", the folder and its separator).
constexpr std::string_view kUserFiles =
    R"RE((?i)(~[\\/]+(?:desktop|documents|downloads|pictures|movies|music|videos|onedrive(?: - [^\\/"'\r\n]+)?|library[\\/]+mobile documents|icloud drive)[\\/]+)[^"'<>|\r\n:]+)RE";

// Credentials the patterns above miss. Scrubbing runs on every report, so each of these must do
// work linear in the text: a repetition is possessive or stops at a character its follower
// needs, and where a run of characters could be tried again from each of its positions, only
// its first position is tried.

// A credential parameter in a query or a fragment, the whole "?name=value" as in kSecrets; the
// sign-in redirect hands its tokens over in the fragment (#access_token=...&id_token=...), and a
// signed URL its signature as "sig".
constexpr std::string_view kCredentialParameters =
    R"RE((?i)[?&#](?:access_token|access-token|refresh_token|id_token|token|code|key|api_key|apikey|password|client_secret|sig)=[^&#\s"<>]++)RE";

// Provider keys by the prefixes they are issued with, where no token character precedes them:
// Stripe secret and restricted keys, Google API keys, GitHub tokens, AWS access key ids and Groq
// keys. Case matters, as in the keys themselves, and a prefix counts only with a run of key
// characters after it (at least 8, 35, 20, 16 and 20), so that "AKIA" or "ghp_x" in a sentence
// stays.
constexpr std::string_view kProviderKeys =
    R"RE((?<![\w\-])(?:[sr]k_(?:live|test)_[A-Za-z0-9]{8,}+|AIza[\w\-]{35,}+|gh[pousr]_[A-Za-z0-9]{20,}+|github_pat_\w{20,}+|AKIA[A-Z0-9]{16,}+|gsk_[A-Za-z0-9]{20,}+))RE";

// A Basic credential after an Authorization header name, also in quoted or JSON-escaped text
// (group 1 keeps the name and its separator).
constexpr std::string_view kBasicCredentials =
    R"RE((?i)(\bauthorization\\?["']?\s*+[:=]\s*+\\?["']?)basic\s++[a-z0-9+/]++=*+)RE";

// The user information of a URL, up to its last "@": https://user:pass@host keeps "https://"
// (group 1) and "@host". A scheme is tried only where no scheme character precedes it.
constexpr std::string_view kUserInfo =
    R"RE((?i)((?<![a-z0-9+.\-])[a-z][a-z0-9+.\-]*+://)[^/?#\s"'<>]+(?=@))RE";

// A JSON web token: "eyJ" (how the base64url form of '{"' begins) where no token character
// precedes it, then two or more dot-separated segments (three for a signed token, five for an
// encrypted one).
constexpr std::string_view kWebTokens =
    R"RE((?<![A-Za-z0-9_\-])eyJ[A-Za-z0-9_\-]++(?:\.[A-Za-z0-9_\-]*+){2,}+)RE";

class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr) {
      // The patterns are fixed text; failing here is a build defect, not a runtime condition.
      std::fprintf(stderr, "kestro: scrubbing pattern does not compile (error %d at %zu)\n", error,
                   static_cast<std::size_t>(offset));
      std::abort();
    }
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every non-overlapping match, left to right, replaced by `replacement` (in which ${1} is
  // group 1, empty when the group took no part). `subject` must be valid UTF-8.
  std::optional<std::string> replace_all(const std::string& subject,
                                         std::string_view replacement) const {
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                             PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    std::string out(subject.size() + 64, '\0');
    for (int round = 0; round < 2; ++round) {
      PCRE2_SIZE length = out.size();
      int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                subject.size(), 0, options, nullptr, nullptr,
                                reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()),
                                &length);
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
      out.assign(length, '\0');
    }
    return std::nullopt;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Patterns {
  Pattern secrets{kSecrets};
  Pattern provider_keys{kProviderKeys};
  Pattern homes{kHomes};
  Pattern user_files{kUserFiles};
  Pattern credential_parameters{kCredentialParameters};
  Pattern basic_credentials{kBasicCredentials};
  Pattern user_info{kUserInfo};
  Pattern web_tokens{kWebTokens};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Whether the name of a folder could go on at `at`: a word character (any non-ASCII byte counts,
// names may be in any script), or a run of "." and "-" that one follows. /home/alice is not the
// home folder inside /home/alice2 or /home/alice.old, but it is in /home/alice/x, "/home/alice",
// /home/alice: and at the end of the sentence "open /home/alice."
bool name_goes_on(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == '.' || text[at] == '-')) ++at;
  if (at == text.size()) return false;
  const auto c = static_cast<unsigned char>(text[at]);
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Replaces every occurrence of `folder` that ends at a path boundary.
void replace_folder(std::string& text, std::string_view folder, std::string_view replacement) {
  if (folder.empty()) return;
  std::string out;
  std::size_t from = 0;
  std::size_t search = 0;
  for (std::size_t at = text.find(folder); at != std::string::npos;
       at = text.find(folder, search)) {
    if (name_goes_on(text, at + folder.size())) {
      search = at + 1;
      continue;
    }
    out.append(text, from, at - from);
    out += replacement;
    from = search = at + folder.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

std::optional<std::string> usable_home(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string home = value;
  if (!text::is_valid_utf8(home)) return std::nullopt;
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  if (home.size() <= 3) return std::nullopt;
  return home;
}

// A member name without "_" and "-", ASCII letters lower-cased.
std::string normalized_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '_' && c != '-') out += text::ascii_lower(c);
  }
  return out;
}

// An error code of the reports: "AUTH_FAILED" (upper case, digits and "_", from a letter), the text
// of a failed connection of the crash reporter ("os error 111") or an error kind ("UnexpectedEof").
// The credentials that travel as a code (the e-mail code's digits, an authorization code with its
// lower-case letters, digits and punctuation) have none of these forms.
bool reported_error_code(std::string_view text) {
  const auto ascii_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto ascii_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto ascii_digit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::size_t kLongest = 64;
  if (text.empty() || text.size() > kLongest) return false;
  if (ascii_upper(text[0]) && std::all_of(text.begin(), text.end(), [&](char c) {
        return ascii_upper(c) || ascii_digit(c) || c == '_';
      })) {
    return true;
  }
  constexpr std::string_view kOsError = "os error ";
  if (text.starts_with(kOsError) && text.size() > kOsError.size() &&
      std::all_of(text.begin() + kOsError.size(), text.end(), ascii_digit)) {
    return true;
  }
  // Words of an upper-case letter and lower-case ones.
  for (std::size_t i = 0; i < text.size();) {
    if (!ascii_upper(text[i])) return false;
    const std::size_t word = ++i;
    while (i < text.size() && ascii_lower(text[i])) ++i;
    if (i == word) return false;
  }
  return true;
}

// A member named code is a credential where a sign-in passes one on, and an error code in the
// reports of a failed sign-in and of the crash reporter's connection: only the second is kept.
bool kept_error_code(std::string_view name, const json::Value& value) {
  return normalized_key(name) == "code" && value.is_string() && reported_error_code(value.get_ref<const std::string&>());
}

}  // namespace

bool sensitive_key(std::string_view name) {
  const std::string normalized = normalized_key(name);
  for (std::string_view sensitive : kSensitiveNames) {
    if (normalized == normalized_key(sensitive)) return true;
  }
  return false;
}

std::optional<std::string> home_directory_from(const char* home) { return usable_home(home); }

const std::optional<std::string>& home_directory() {
  static const std::optional<std::string> home = home_directory_from(std::getenv("HOME"));
  return home;
}

Scrubber::Scrubber(std::optional<std::string> home) : home_(std::move(home)) {
  if (home_ && home_->find('\\') != std::string::npos) {
    std::string escaped;
    for (char c : *home_) {
      escaped += c;
      if (c == '\\') escaped += '\\';
    }
    escaped_home_ = std::move(escaped);
  }
}

std::string Scrubber::scrub_text(std::string_view input) const {
  std::string out = text::to_utf8_lossy(input);
  const Patterns& p = patterns();

  auto step = [&out](const Pattern& pattern, std::string_view replacement) {
    std::optional<std::string> replaced = pattern.replace_all(out, replacement);
    // A pattern that cannot finish (a matching limit) must not let the text out unscrubbed.
    out = replaced ? std::move(*replaced) : std::string(kFiltered);
  };

  step(p.secrets, kFiltered);
  step(p.provider_keys, kFiltered);
  if (home_) {
    replace_folder(out, *home_, "~");
    if (escaped_home_) replace_folder(out, *escaped_home_, "~");
  }
  step(p.homes, "${1}~");
  step(p.user_files, "${1}[Filtered]");
  step(p.credential_parameters, kFiltered);
  step(p.basic_credentials, "${1}[Filtered]");
  step(p.user_info, "${1}[Filtered]");
  step(p.web_tokens, kFiltered);
  return out;
}

void Scrubber::scrub(json::Value& value) const {
  if (value.is_string()) {
    value = scrub_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (json::Value& element : value) scrub(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (sensitive_key(it.key()) && !kept_error_code(it.key(), it.value())) {
        it.value() = std::string(kFiltered);
      } else {
        scrub(it.value());
      }
    }
  }
}

namespace {
const Scrubber& process_scrubber() {
  static const Scrubber scrubber(home_directory());
  return scrubber;
}
}  // namespace

std::string scrub_text(std::string_view text) { return process_scrubber().scrub_text(text); }

void scrub(json::Value& value) { process_scrubber().scrub(value); }

}  // namespace kestro::telemetry
