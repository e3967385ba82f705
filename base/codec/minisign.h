// Minisign public keys and signatures: reading their text documents and verifying data with them.
//
// A public-key document is an "untrusted comment:" line followed by the key line (base64 of the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key). A signature document is an
// "untrusted comment:" line, the signature line (base64 of the algorithm "Ed" for legacy
// signatures over the data itself or "ED" for signatures over the BLAKE2b-512 hash of the data,
// the key id and the 64-byte signature), a "trusted comment: " line and the global signature line
// (base64 of the 64-byte signature over the signature bytes followed by the trusted comment).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::codec::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public-key document (both lines; line ends LF or CRLF).
Result<PublicKey> parse_public_key(std::string_view document);

// Reads a signature document (all four lines; line ends LF or CRLF).
Result<Signature> parse_signature(std::string_view document);

// Verifies `data` against the signature with the key: key ids must match, the signature must
// verify over the data (or its hash when prehashed), and the global signature over the signature
// and the trusted comment. Legacy (not prehashed) signatures are refused unless `allow_legacy`.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data,
              bool allow_legacy);

}  // namespace kestro::codec::minisign
