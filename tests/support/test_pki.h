// A certificate authority and a server certificate made in memory for loopback TLS tests.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::test_support {

struct TestPki {
  std::string ca_pem;           // the authority's certificate: what a client trusts
  std::string server_cert_pem;  // issued by the authority for 127.0.0.1, ::1, localhost (and a host)
  std::string server_key_pem;
};

// A fresh authority (EC P-256, valid from an hour ago for a day) named `authority_name`, and a
// server certificate it signed, which also names `host` when there is one.
Result<TestPki> make_test_pki(std::string_view authority_name = "Kestro Test Authority", std::string_view host = {});

// One authority per process, made on first use. Aborts if OpenSSL cannot make it.
const TestPki& test_pki();

}  // namespace kestro::test_support
