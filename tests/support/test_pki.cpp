/*
 * Builds a throwaway certificate chain with OpenSSL and hands it back as PEM text. Two P-256 keys
 * are generated, the authority certificate signs itself, and its key then signs the server
 * certificate, so the authority has to exist first. OpenSSL objects sit in owning pointers, so an
 * early return at any step releases what was built so far. Failures travel up as false, null or an
 * empty string until they become an error result, which the process-wide accessor turns into an
 * abort.
 */
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kestro::test_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Builds the extension from OpenSSL's text syntax. The context supplies the certificates that
// values such as "hash" and "keyid:always" are computed from, so the subject's public key must
// already be set.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, at the end of the list for -1, so the extension made here is freed
  // whether or not the call succeeds.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is null. A server's is
// for the loopback addresses and `host`, when there is one.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority, std::string_view host = {}) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return nullptr;
  // Clearing the top bit keeps the serial from being negative once eight bytes fill a 64-bit long:
  // a first byte of 0xFF becomes 0x7F.
  serial_bytes[0] &= 0x7F;
  long serial = 0;
  for (unsigned char b : serial_bytes) serial = (serial << 8) | b;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1) {
    return nullptr;
  }
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  // The subject key identifier goes first because a self-signed certificate is its own signer, and
  // the authority key identifier is read from the signer's subject key identifier.
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    // With the host "a.test" the list ends in "DNS:localhost,DNS:a.test".
    if (!host.empty()) names += ",DNS:" + std::string(host);
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, so zero means failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

// The BIO keeps ownership of its buffer, so the text is copied out before the caller frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return bio_text(bio.get());
}

}  // namespace

Result<TestPki> make_test_pki(std::string_view authority_name, std::string_view host) {
  const std::string ca_name(authority_name);
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return Err("Could not make test keys");
  Cert ca = make_certificate(ca_key.get(), ca_name.c_str(), nullptr, nullptr, true);
  if (!ca) return Err("Could not make the test authority");
  Cert server =
      make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, host);
  if (!server) return Err("Could not make the test server certificate");
  TestPki pki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
  // The PEM writers report failure as an empty string, so one empty field rejects the whole set.
  if (pki.ca_pem.empty() || pki.server_cert_pem.empty() || pki.server_key_pem.empty()) {
    return Err("Could not write the test certificates");
  }
  return pki;
}

const TestPki& test_pki() {
  // Initialisation of a local static runs once even when several threads arrive together, so all
  // callers share the same authority and keys.
  static const TestPki pki = [] {
    auto made = make_test_pki();
    if (!made) {
      std::fprintf(stderr, "test_pki: %s\n", made.error().c_str());
      std::abort();
    }
    return std::move(made).value();
  }();
  return pki;
}

}  // namespace kestro::test_support
