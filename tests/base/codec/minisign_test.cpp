/*
 * Checks minisign parsing and verification against fixture documents on disk. A document is read
 * as text, parsed into a PublicKey or Signature, and passed to verify together with the data and a
 * flag that admits legacy signatures. Two signatures are involved, one for the data and one for
 * the trusted comment, and the refusal tests alter one input at a time to show which check catches
 * it. Parsing errors are tested separately, by editing valid documents.
 */
#include "base/codec/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"

// The fixtures were made by the minisign tool; tests/base/codec/minisign/make-fixtures.sh has
// the commands.
namespace kestro::codec::minisign {
namespace {

// Reads in binary mode so that bytes and line ends arrive unchanged. A missing file is recorded
// with EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then
// carries on with an empty string.
std::string fixture(const std::string& name) {
  std::ifstream file(std::string(test_support::source_dir()) + "/tests/base/codec/minisign/" + name,
                     std::ios::binary);
  EXPECT_TRUE(file) << name;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The helpers parse afresh on each call and return by value, so a test may alter what it gets
// without touching another's. They call value() directly, so a fixture that fails to parse ends
// the run there.
class MinisignTest : public ::testing::Test {
 protected:
  PublicKey key() const { return parse_public_key(fixture("key.pub")).value(); }
  PublicKey other_key() const { return parse_public_key(fixture("other.pub")).value(); }
  Signature signature(const std::string& name) const {
    return parse_signature(fixture(name)).value();
  }

  // GoogleTest builds a new fixture object for each test, so this is read again every time; being
  // const, it has to be copied before tampering.
  const std::vector<std::uint8_t> data_ = bytes_of(fixture("data.bin"));
};

TEST_F(MinisignTest, ReadsTheToolsDocuments) {
  const Signature prehashed = signature("data.bin.minisig");
  EXPECT_TRUE(prehashed.prehashed);
  EXPECT_EQ(prehashed.trusted_comment, "timestamp:1700000000 file:data.bin prehashed");
  EXPECT_EQ(prehashed.key_id, key().key_id);

  const Signature legacy = signature("data.bin.legacy.minisig");
  EXPECT_FALSE(legacy.prehashed);
  EXPECT_EQ(legacy.trusted_comment, "timestamp:1700000000 file:data.bin legacy");

  // The tool prints the key id in reverse byte order in the public key's comment.
  const std::string pub = fixture("key.pub");
  const PublicKey k = key();
  std::string shown;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Walks the bytes from last to first but writes the high half of each byte first, so the bytes
  // 12 AB would be shown as "AB12".
  for (auto it = k.key_id.rbegin(); it != k.key_id.rend(); ++it) {
    shown += kHex[*it >> 4];
    shown += kHex[*it & 15];
  }
  EXPECT_NE(pub.find("minisign public key " + shown), std::string::npos) << pub;
}

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
  // The last argument admits legacy signatures. A prehashed one passes with either setting, a
  // legacy one only with true.
  EXPECT_TRUE(verify(key(), signature("data.bin.minisig"), data_, false).ok());
  EXPECT_TRUE(verify(key(), signature("data.bin.minisig"), data_, true).ok());
  EXPECT_TRUE(verify(key(), signature("data.bin.legacy.minisig"), data_, true).ok());
  EXPECT_TRUE(verify(other_key(), signature("data.bin.other.minisig"), data_, false).ok());

  // The key, signature and data are those accepted above with true, so the flag alone causes this
  // refusal.
  const Status refused = verify(key(), signature("data.bin.legacy.minisig"), data_, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "legacy signatures are not accepted");
}

TEST_F(MinisignTest, AcceptsCrlfLineEnds) {
  // Puts '\r' before each '\n'. Verifying matters as well as parsing: a '\r' left in the trusted
  // comment would change the signed text and break its signature.
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  const Result<PublicKey> k = parse_public_key(crlf(fixture("key.pub")));
  const Result<Signature> s = parse_signature(crlf(fixture("data.bin.minisig")));
  ASSERT_TRUE(k.ok()) << k.error();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(verify(*k, *s, data_, false).ok());
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  struct Case {
    const char* name;
    bool prehashed_signature;
    // Edits the copies in place. A std::function is needed because one case captures this to reach
    // other_key().
    std::function<void(PublicKey&, Signature&, std::vector<std::uint8_t>&)> tamper;
    const char* error;
  };
  // The expected errors also fix the order of the checks. A changed key id is refused as a
  // different key although the key itself still fits, and a damaged data signature is reported as
  // such, not as a problem with the trusted comment.
  const Case cases[] = {
      {"data changed, prehashed", true,
       [](PublicKey&, Signature&, std::vector<std::uint8_t>& d) { d[40] ^= 1; },
       "signature verification failed"},
      {"data changed, legacy", false,
       [](PublicKey&, Signature&, std::vector<std::uint8_t>& d) { d[40] ^= 1; },
       "signature verification failed"},
      {"data truncated", true,
       [](PublicKey&, Signature&, std::vector<std::uint8_t>& d) { d.pop_back(); },
       "signature verification failed"},
      {"trusted comment changed", true,
       [](PublicKey&, Signature& s, std::vector<std::uint8_t>&) {
         // Only one digit differs, so the comment stays well formed and nothing but its signature
         // can give the change away.
         s.trusted_comment = "timestamp:1800000000 file:data.bin prehashed";
       },
       "the trusted comment's signature is invalid"},
      {"trusted comment changed, legacy", false,
       [](PublicKey&, Signature& s, std::vector<std::uint8_t>&) { s.trusted_comment += " "; },
       "the trusted comment's signature is invalid"},
      {"global signature changed", true,
       [](PublicKey&, Signature& s, std::vector<std::uint8_t>&) { s.global_signature[0] ^= 1; },
       "the trusted comment's signature is invalid"},
      {"signature changed", true,
       [](PublicKey&, Signature& s, std::vector<std::uint8_t>&) { s.signature[10] ^= 1; },
       "signature verification failed"},
      // A prehashed signature presented as a legacy one signs the hash, not the data.
      {"algorithm switched", true,
       [](PublicKey&, Signature& s, std::vector<std::uint8_t>&) { s.prehashed = false; },
       "signature verification failed"},
      {"wrong key id", true,
       [](PublicKey& k, Signature&, std::vector<std::uint8_t>&) { k.key_id[0] ^= 1; },
       "the signature was made with a different key than the public key"},
      // Another key that claims the signing key's id.
      {"wrong key", true,
       [this](PublicKey& k, Signature&, std::vector<std::uint8_t>&) {
         // The real id is saved before the key is overwritten and then put back, so the id
         // comparison passes and the signature check has to refuse.
         const PublicKey real = k;
         k = other_key();
         k.key_id = real.key_id;
       },
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicKey k = key();
    Signature s = signature(c.prehashed_signature ? "data.bin.minisig" : "data.bin.legacy.minisig");
    // Fresh copies for each case keep one case's tampering out of the next.
    std::vector<std::uint8_t> d = data_;
    c.tamper(k, s, d);
    // Legacy signatures are admitted here; otherwise the legacy cases, and the one with the
    // switched algorithm, would stop at that rule instead of reaching the check they are about.
    const Status result = verify(k, s, d, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }

  // Signed by the other key: its key id gives it away.
  const Status other = verify(key(), signature("data.bin.other.minisig"), data_, true);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "the signature was made with a different key than the public key");
}

TEST_F(MinisignTest, RefusesMalformedDocuments) {
  const std::string pub = fixture("key.pub");
  const std::string sig = fixture("data.bin.minisig");
  // The offsets mark where lines start, one past the preceding '\n', so the cases can edit a
  // chosen line in place.
  const std::size_t pub_line = pub.find('\n') + 1;
  const std::size_t sig_line = sig.find('\n') + 1;
  // The search starts at the second line because the first, "untrusted comment: ", also contains
  // this text.
  const std::size_t trusted_line = sig.find("trusted comment: ", sig_line);
  const std::size_t global_line = sig.find('\n', trusted_line) + 1;

  // Takes the text by value, so pub and sig stay whole for the other cases.
  auto replace = [](std::string text, std::size_t at, std::size_t length, std::string with) {
    return text.replace(at, length, with);
  };
  // The signature line with another algorithm in its first two bytes ("RUR" is base64 of "ED",
  // "RdR" of "Et").
  const std::string unknown_algorithm = replace(sig, sig_line, 2, "Rd");

  struct Case {
    const char* name;
    bool is_key;
    std::string document;
    const char* error;
  };
  // The short lines lose a whole group of four characters, which is three bytes. The rest is still
  // valid base64, so the length check must refuse it: 42 becomes 39, 74 becomes 71 and 64 becomes
  // 61. The "RU" case makes the key's algorithm read "ED", which is valid for a prehashed
  // signature but not for a key. Replacing the first 9 characters turns "untrusted" into
  // "trusted".
  const Case cases[] = {
      {"empty key", true, "", "invalid minisign public key: expected 2 lines"},
      {"key line only", true, pub.substr(pub_line), "invalid minisign public key: expected 2 lines"},
      {"key without comment prefix", true, replace(pub, 0, 9, "trusted"),
       "invalid minisign public key: no untrusted comment"},
      {"key line not base64", true, replace(pub, pub_line, 1, "*"),
       "invalid minisign public key: the key line is not base64"},
      {"key line short", true, replace(pub, pub_line + 52, 4, ""),
       "invalid minisign public key: the key line has 39 bytes, not 42"},
      {"key with extra line", true, pub + "more\n", "invalid minisign public key: expected 2 lines"},
      {"key algorithm", true, replace(pub, pub_line, 2, "RU"),
       "invalid minisign public key: unsupported algorithm"},
      {"empty signature", false, "", "invalid minisign signature: expected 4 lines"},
      {"signature without global line", false, sig.substr(0, global_line),
       "invalid minisign signature: expected 4 lines"},
      {"signature without comment prefix", false, replace(sig, 0, 9, "trusted"),
       "invalid minisign signature: no untrusted comment"},
      {"signature line not base64", false, replace(sig, sig_line + 4, 1, " "),
       "invalid minisign signature: the signature line is not base64"},
      {"signature line short", false, replace(sig, sig_line, 4, ""),
       "invalid minisign signature: the signature line has 71 bytes, not 74"},
      {"no trusted comment", false, replace(sig, trusted_line, 8, "comment"),
       "invalid minisign signature: no trusted comment"},
      {"global line not base64", false, replace(sig, global_line, 1, "!"),
       "invalid minisign signature: the global signature line is not base64"},
      {"global line short", false, replace(sig, global_line, 4, ""),
       "invalid minisign signature: the global signature line has 61 bytes, not 64"},
      {"signature algorithm", false, unknown_algorithm,
       "invalid minisign signature: unsupported algorithm"},
      {"public key given as signature", false, pub, "invalid minisign signature: expected 4 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both parsers share the table, and this flag picks the one that gets the document.
    if (c.is_key) {
      const Result<PublicKey> result = parse_public_key(c.document);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    } else {
      const Result<Signature> result = parse_signature(c.document);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestro::codec::minisign
