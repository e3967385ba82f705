#include "base/codec/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/codec/hex.h"

namespace kestro::codec {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only a broken crypto library gets here; a wrong digest must never be returned.
    std::fputs("kestro: SHA-256 is unavailable in the crypto library\n", stderr);
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace kestro::codec
