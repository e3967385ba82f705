/*
 * Checks provider names and builds the PKCE pair, keeping the derivation apart from the random
 * draw so that fixed bytes always give the same pair.
 */
#include "src/platform/browser_sign_in.h"

#include "base/codec/base64.h"
#include "base/codec/random.h"
#include "base/codec/sha256.h"

namespace kestro::platform {

bool is_oauth_provider(std::string_view provider) {
  return provider == "apple" || provider == "azure" || provider == "google";
}

PkcePair pkce_pair_from(const std::array<std::uint8_t, 32>& random) {
  PkcePair pair;
  pair.verifier = codec::base64url_encode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  // The hash covers the 43 encoded characters, not the 32 raw bytes, because the verifier is later
  // presented as that text.
  const auto digest = codec::sha256(pair.verifier);
  pair.challenge = codec::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return pair;
}

Result<PkcePair> pkce_pair() {
  std::array<std::uint8_t, 32> random{};
  if (!codec::fill_random(random.data(), random.size()).ok()) return Err(kRandomSourceUnavailable);
  return pkce_pair_from(random);
}

}  // namespace kestro::platform
