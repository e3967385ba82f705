/*
 * Turns semantic version text into a Version, writes it back and orders two versions.
 * Version::parse first cuts the text into core, pre-release and build, and only then hands the
 * pieces to parse_number and parse_identifiers, which check and convert them. The ordering leans
 * on those checks: compare_identifier can rank numeric identifiers by length because parsing
 * refuses leading zeros. No state is kept between calls, and faults come back as errors built by
 * invalid.
 */
#include "base/semver/semver.h"

#include <algorithm>
#include <limits>

namespace kestro::semver {
namespace {

Err<std::string> invalid(const std::string& fault) {
  return Err{"invalid semantic version: " + fault};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for an empty string too, as all_of finds no counterexample; both parsers therefore refuse
// empty text before asking.
bool is_numeric(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

Result<std::uint64_t> parse_number(std::string_view text, const char* part) {
  if (text.empty()) return invalid(std::string("empty ") + part + " version");
  if (!is_numeric(text)) return invalid(std::string("non-digit in ") + part + " version");
  if (text.size() > 1 && text[0] == '0') {
    return invalid(std::string("leading zero in ") + part + " version");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 passes and gives the maximum, 18446744073709551615; for a
    // digit 6 the limit drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return invalid(std::string(part) + " version out of range");
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty list, a doubled dot and a trailing one: after "a." start equals the text's
    // size, so one more pass finds an empty piece.
    if (id.empty()) return invalid(std::string("empty identifier in ") + what);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return invalid(std::string("invalid character in ") + what);
    }
    // Refuses "01" but lets "0" and "0a" through, and "01" in build metadata, which is never
    // compared as a number.
    if (pre_release && id.size() > 1 && id[0] == '0' && is_numeric(id)) {
      return invalid("leading zero in pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_numeric(a);
  const bool b_num = is_numeric(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger; any length is compared exactly.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The plus is cut before the hyphen is sought, since build metadata may hold hyphens:
  // "1.0.0+a-b" has no pre-release. In "1.0.0-a-b" the first hyphen splits, leaving "a-b".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  Version v;
  const auto dot1 = core.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  // Dots can be counted only now that the pre-release and build, which may have their own, are
  // gone.
  if (dot2 == std::string_view::npos || core.find('.', dot2 + 1) != std::string_view::npos) {
    return invalid("expected MAJOR.MINOR.PATCH");
  }
  v.major = KESTRO_TRY(parse_number(core.substr(0, dot1), "major"));
  v.minor = KESTRO_TRY(parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
  v.patch = KESTRO_TRY(parse_number(core.substr(dot2 + 1), "patch"));
  // The flag decides, not the text, so "1.0.0-" reaches parse_identifiers with an empty view and
  // fails instead of passing as "1.0.0".
  if (has_pre) v.pre_release = KESTRO_TRY(parse_identifiers(pre, true));
  if (has_build) v.build = KESTRO_TRY(parse_identifiers(build, false));
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) out += '-' + join(pre_release);
  if (!build.empty()) out += '+' + join(build);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // The shared identifiers are equal here, so 1.0.0-alpha (one) ranks below 1.0.0-alpha.1 (two).
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace kestro::semver
