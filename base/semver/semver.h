// Semantic versions (Semantic Versioning 2.0.0): MAJOR.MINOR.PATCH[-PRE][+BUILD].
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace kestro::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" and "+", in order.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Parses the text exactly: no surrounding white space, no "v" prefix. Numeric parts and numeric
  // pre-release identifiers have no leading zeros; identifiers are non-empty runs of
  // [0-9A-Za-z-]. Errors are "invalid semantic version: " and the fault.
  static Result<Version> parse(std::string_view text);

  std::string to_string() const;

  // Precedence: major, minor and patch numerically, then a version with a pre-release below the
  // same version without one, pre-release identifiers compared one by one (numeric ones
  // numerically and below alphanumeric ones, those in ASCII order), a longer list above its
  // prefix. Build metadata is ignored, so 1.0.0+a == 1.0.0+b.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace kestro::semver
