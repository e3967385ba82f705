// Minisign public-key and signature documents, as an update server (or whoever stands in for it)
// may serve them, and verification with what they hold.
//
// Input: read whole as a key document and as a signature document; and, when it holds two NUL
// bytes, as "<key document> NUL <signature document> NUL <data>", whose parts are verified.
//
// Checked: an accepted document's base64 lines are exactly the encoding of what was read (the
// reader takes one spelling of each key and signature), and a document written from what was
// read reads back the same; a signature verifies only under the key id it names, a legacy one
// only when legacy signatures are allowed, and one that verifies stops verifying when the data or
// the trusted comment changes by one byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/base64.h"
#include "base/codec/minisign.h"

namespace {

namespace minisign = kestro::codec::minisign;
using kestro::codec::base64_encode;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "minisign_fuzz: %s\n", what);
    std::abort();
  }
}

std::vector<std::string_view> lines_of(std::string_view document) {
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

template <std::size_t N>
std::string_view bytes_of(const std::array<std::uint8_t, N>& array) {
  return {reinterpret_cast<const char*>(array.data()), N};
}

std::string key_line(const minisign::PublicKey& key) {
  return base64_encode("Ed" + std::string(bytes_of(key.key_id)) + std::string(bytes_of(key.key)));
}

std::string signature_line(const minisign::Signature& signature) {
  return base64_encode((signature.prehashed ? "ED" : "Ed") + std::string(bytes_of(signature.key_id)) +
                       std::string(bytes_of(signature.signature)));
}

bool same(const minisign::PublicKey& a, const minisign::PublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

bool same(const minisign::Signature& a, const minisign::Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

std::optional<minisign::PublicKey> read_key(std::string_view document) {
  auto key = minisign::parse_public_key(document);
  if (!key.ok()) {
    check(key.error().starts_with("invalid minisign public key: "), "a key refused with another text");
    return std::nullopt;
  }
  const auto lines = lines_of(document);
  check(lines.size() == 2 && lines[1] == key_line(*key), "a key line that is not the key's encoding");
  const std::string written = std::string(lines[0]) + "\n" + key_line(*key) + "\n";
  auto again = minisign::parse_public_key(written);
  check(again.ok() && same(*again, *key), "a written key reads back another key");
  return *key;
}

std::optional<minisign::Signature> read_signature(std::string_view document) {
  auto signature = minisign::parse_signature(document);
  if (!signature.ok()) {
    check(signature.error().starts_with("invalid minisign signature: "),
          "a signature refused with another text");
    return std::nullopt;
  }
  const auto lines = lines_of(document);
  check(lines.size() == 4 && lines[1] == signature_line(*signature) &&
            lines[3] == base64_encode(bytes_of(signature->global_signature)),
        "signature lines that are not the signature's encoding");
  // CRLF line ends keep a trusted comment that itself ends in CR.
  const std::string written = std::string(lines[0]) + "\r\n" + signature_line(*signature) +
                              "\r\ntrusted comment: " + signature->trusted_comment + "\r\n" +
                              base64_encode(bytes_of(signature->global_signature)) + "\r\n";
  auto again = minisign::parse_signature(written);
  check(again.ok() && same(*again, *signature), "a written signature reads back another signature");
  return *signature;
}

void check_verify(const minisign::PublicKey& key, const minisign::Signature& signature,
                  std::string_view data) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  const auto legacy_allowed = minisign::verify(key, signature, bytes, true);
  const auto legacy_refused = minisign::verify(key, signature, bytes, false);
  if (signature.key_id != key.key_id) {
    check(!legacy_allowed.ok() && !legacy_refused.ok(), "another key's id verified");
  }
  if (signature.prehashed) {
    check(legacy_allowed.ok() == legacy_refused.ok(), "the legacy switch changed a prehashed verdict");
  } else {
    check(!legacy_refused.ok(), "a legacy signature verified without being allowed");
  }
  if (!legacy_allowed.ok()) return;

  std::string changed(data);
  if (changed.empty()) {
    changed.push_back('\0');
  } else {
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
  }
  const auto changed_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size());
  check(!minisign::verify(key, signature, changed_bytes, true).ok(), "changed data verified");

  minisign::Signature relabelled = signature;
  relabelled.trusted_comment += ' ';
  check(!minisign::verify(key, relabelled, bytes, true).ok(), "a changed trusted comment verified");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)read_key(input);
  (void)read_signature(input);

  const std::size_t first = input.find('\0');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const auto key = read_key(input.substr(0, first));
  const auto signature = read_signature(input.substr(first + 1, second - first - 1));
  if (key && signature) check_verify(*key, *signature, input.substr(second + 1));
  return 0;
}
