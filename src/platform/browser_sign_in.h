// Pieces of browser sign-in: the accepted identity providers and the PKCE pair (RFC 7636, S256)
// that ties the authorization code to this application.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::platform {

inline constexpr std::string_view kRandomSourceUnavailable = "RANDOM_SOURCE_UNAVAILABLE";

// Exactly "apple", "azure" and "google" (lower case).
bool is_oauth_provider(std::string_view provider);

struct PkcePair {
  std::string verifier;   // base64url without padding of 32 random bytes: 43 characters
  std::string challenge;  // base64url without padding of SHA-256 of the verifier: 43 characters
};

// The pair for these 32 bytes.
PkcePair pkce_pair_from(const std::array<std::uint8_t, 32>& random);
// The pair for 32 bytes from the system's random source; kRandomSourceUnavailable when it fails.
Result<PkcePair> pkce_pair();

}  // namespace kestro::platform
