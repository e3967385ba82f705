// Signs data in minisign's formats for tests: an Ed25519 key made at construction, its public-key
// document, and signature documents over data (prehashed with BLAKE2b-512, or legacy over the data
// itself). The verifier is tested against the minisign tool itself; this signer only feeds the
// tests of the code that uses the verifier.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestro::test_support {

class MinisignSigner {
 public:
  // A fresh key with a random key id. Aborts if OpenSSL cannot make one.
  MinisignSigner();
  ~MinisignSigner();
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  // "untrusted comment: ...\n" and the key line.
  std::string public_key_document() const;
  // base64 of public_key_document(), as the deployment value is written.
  std::string public_key_base64() const;

  // The four-line signature document over `data`.
  std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:update.tar.gz") const;
  std::string sign(std::string_view data, bool prehashed = true) const;
  // base64 of sign(...), as release documents carry it.
  std::string sign_base64(std::string_view data, bool prehashed = true) const;

 private:
  std::array<std::uint8_t, 64> raw_sign(std::span<const std::uint8_t> message) const;

  struct Key;
  std::unique_ptr<Key> key_;
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
};

}  // namespace kestro::test_support
