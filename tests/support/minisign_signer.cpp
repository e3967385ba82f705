/*
 * Builds minisign public-key and signature documents on OpenSSL's EVP calls. The constructor makes
 * the key pair and a random key id once, and the const methods then only read them. Each base64
 * line of a document starts as raw bytes joined in a fixed order, so the helpers carry binary data
 * in std::string. An OpenSSL failure that is checked ends the process through fail, so callers get
 * no error value to handle.
 */
#include "tests/support/minisign_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>


namespace kestro::test_support {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "minisign signer: %s\n", what);
  std::abort();
}

// The explicit length keeps zero bytes, which keys and signatures may contain.
std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    fail("BLAKE2b-512 failed");
  }
  return digest;
}

// Standard base64 with padding (the signer stays free of the code it helps to test).
std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes: the 74 bytes of a signature line give 4 *
  // (76 / 3) = 100. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator, and its return value leaves that NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. It owns the key, and EVP_PKEY_free
// accepts null.
struct MinisignSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

MinisignSigner::MinisignSigner() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key_->pkey) != 1) {
    fail("could not make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(context);
  // Passed in as the room available and overwritten with the bytes written.
  std::size_t length = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, public_key_.data(), &length) != 1) fail("no public key");
  if (RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1) fail("no random key id");
}

// Must stay in this file: unique_ptr can delete Key only where the type is complete.
MinisignSigner::~MinisignSigner() = default;

std::string MinisignSigner::public_key_document() const {
  // 2 + 8 + 32 = 42 bytes, which become 56 characters without padding.
  std::string line = "Ed" + as_text(key_id_) + as_text(public_key_);
  return "untrusted comment: minisign public key for tests\n" + base64(line) + "\n";
}

std::string MinisignSigner::public_key_base64() const { return base64(public_key_document()); }

std::array<std::uint8_t, 64> MinisignSigner::raw_sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = signature.size();
  // The digest type is null because Ed25519 does its own hashing. For the same reason the message
  // goes through the one-shot EVP_DigestSign instead of being fed in pieces.
  if (context == nullptr || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) != 1) {
    fail("Ed25519 signing failed");
  }
  EVP_MD_CTX_free(context);
  return signature;
}

std::string MinisignSigner::sign(std::span<const std::uint8_t> data, bool prehashed,
                                 std::string_view trusted_comment) const {
  std::array<std::uint8_t, 64> signature{};
  if (prehashed) {
    const auto digest = blake2b512(data);
    signature = raw_sign(digest);
  } else {
    signature = raw_sign(data);
  }
  // The tag tells a verifier which form was signed: "ED" for the BLAKE2b-512 digest, "Ed" for the
  // data itself.
  const std::string signature_line = std::string(prehashed ? "ED" : "Ed") + as_text(key_id_) + as_text(signature);
  // The second signature covers the 64 raw signature bytes followed by the comment's text alone,
  // without the "trusted comment: " label or the newline. It ties the comment to this signature,
  // so changing either one breaks it.
  std::string global_message = as_text(signature) + std::string(trusted_comment);
  const auto global = raw_sign(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(global_message.data()), global_message.size()));
  return "untrusted comment: signature from minisign secret key\n" + base64(signature_line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(as_text(global)) +
         "\n";
}

std::string MinisignSigner::sign(std::string_view data, bool prehashed) const {
  return sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
              prehashed);
}

std::string MinisignSigner::sign_base64(std::string_view data, bool prehashed) const {
  return base64(sign(data, prehashed));
}

}  // namespace kestro::test_support
