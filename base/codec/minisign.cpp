/*
 * Parses minisign public keys and signatures, and checks signatures with OpenSSL's Ed25519. Both
 * parsers split the text into lines, decode the base64 lines to an exact size and slice the bytes
 * into algorithm tag, key id and key or signature. verify works on the parsed values: it compares
 * key ids, checks the signature of the data, then the global signature that covers the trusted
 * comment. Parsing proves nothing about authenticity, so the trusted comment should be relied on
 * only after verify succeeds.
 */
#include "base/codec/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/codec/base64.h"

namespace kestro::codec::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The two tags differ only in case, so they must be compared exactly. "Ed" signs the data itself,
// "ED" its BLAKE2b-512 digest.
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// Algorithm tag, key id and key: 42 bytes in all. A signature has the same first two fields, then
// 64 bytes, which makes 74.
constexpr std::size_t kPublicKeySize = 2 + 8 + 32;
constexpr std::size_t kSignatureSize = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureSize = 64;

// The document's lines without their line ends (LF or CRLF). A line break after the last line is
// allowed; an empty line anywhere else counts as a line, so extra content is noticed.
std::vector<std::string_view> split_lines(std::string_view document) {
  // The views point into the document, which must outlive them. "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!document.empty()) {
    const std::size_t end = document.find('\n');
    std::string_view line = document.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    document.remove_prefix(end + 1);
  }
  return lines;
}

// The exact size check is what lets the parsers slice at fixed offsets afterwards. `what` names
// the line in the error text.
Result<std::string> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  Result<std::string> bytes = base64_decode(line);
  if (!bytes) return Err(std::string(what) + " is not base64");
  if (bytes->size() != size) {
    return Err(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, not " +
               std::to_string(size));
  }
  return bytes;
}

// Reads exactly N bytes without a check, so the caller must pass a view of at least N.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// True when `signature` is a valid Ed25519 signature of `message` by `key`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
  // A failure inside the library also returns false, so the caller cannot tell it from a bad
  // signature.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // No digest is named because Ed25519 does its own hashing and takes the whole message in one
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid; zero and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  // The length must match too, so a digest of another size is never returned as a full one.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return Err("BLAKE2b-512 is unavailable in the crypto library");
  }
  return digest;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view document) {
  auto fail = [](std::string_view fault) {
    return Err("invalid minisign public key: " + std::string(fault));
  };
  const std::vector<std::string_view> lines = split_lines(document);
  // The exact count refuses anything after the key line, even an extra blank line; a single final
  // line break adds no line.
  if (lines.size() != 2) return fail("expected 2 lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("no untrusted comment");
  Result<std::string> bytes = decode_line(lines[1], kPublicKeySize, "the key line");
  if (!bytes) return fail(bytes.error());
  // Key documents carry the "Ed" tag only, and such a key verifies both kinds of signature.
  if (std::string_view(*bytes).substr(0, 2) != kLegacyAlgorithm) {
    return fail("unsupported algorithm");
  }
  PublicKey key;
  // Bytes 2 to 9 are the key id and 10 to 41 the key.
  copy_bytes(std::string_view(*bytes).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*bytes).substr(10, 32), key.key);
  return key;
}

Result<Signature> parse_signature(std::string_view document) {
  auto fail = [](std::string_view fault) {
    return Err("invalid minisign signature: " + std::string(fault));
  };
  const std::vector<std::string_view> lines = split_lines(document);
  if (lines.size() != 4) return fail("expected 4 lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("no untrusted comment");
  Result<std::string> bytes = decode_line(lines[1], kSignatureSize, "the signature line");
  if (!bytes) return fail(bytes.error());
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("no trusted comment");
  Result<std::string> global =
      decode_line(lines[3], kGlobalSignatureSize, "the global signature line");
  if (!global) return fail(global.error());

  Signature signature;
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  // The tag decides what verify feeds to Ed25519; a tag that is neither of the two is refused.
  if (algorithm == kPrehashedAlgorithm) {
    signature.prehashed = true;
  } else if (algorithm != kLegacyAlgorithm) {
    return fail("unsupported algorithm");
  }
  copy_bytes(std::string_view(*bytes).substr(2, 8), signature.key_id);
  copy_bytes(std::string_view(*bytes).substr(10, 64), signature.signature);
  // The prefix is dropped here and the line end was dropped by split_lines; verify checks the
  // global signature over exactly the text that remains.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(*global, signature.global_signature);
  return signature;
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data,
              bool allow_legacy) {
  // Comparing ids first gives a wrong key a clearer error than a failed verification. A match
  // proves nothing by itself; the checks below do.
  if (signature.key_id != key.key_id) {
    return Err("the signature was made with a different key than the public key");
  }
  if (!signature.prehashed && !allow_legacy) return Err("legacy signatures are not accepted");

  bool valid = false;
  if (signature.prehashed) {
    // Here the signed message is the 64-byte digest, whatever the size of the data.
    const std::array<std::uint8_t, 64> digest = KESTRO_TRY(blake2b512(data));
    valid = ed25519_verify(key.key, signature.signature, digest);
  } else {
    valid = ed25519_verify(key.key, signature.signature, data);
  }
  if (!valid) return Err("signature verification failed");

  // The global signature covers the 64 raw signature bytes followed by the comment text, so a
  // 20-byte comment makes an 84-byte message. This ties the comment to this one signature: a
  // comment moved from another signature by the same key fails.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message)) {
    return Err("the trusted comment's signature is invalid");
  }
  return {};
}

}  // namespace kestro::codec::minisign
