// The credential store's behaviour, written once and run over each secret storage: the in-memory
// store (account_tests) and a real Secret Service (account_keyring_tests, under a private
// gnome-keyring-daemon). Faults are injected by FaultySecrets around the storage under test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/account/credentials.h"

namespace kestro::platform::testing {

struct SecretStorageUnderTest {
  std::string name;
  std::function<std::shared_ptr<SecretBackend>()> open;
  // What a client independent of the store sees for (service, account); none when no item.
  std::function<std::optional<std::string>(const std::string& service, const std::string& account)> lookup;
};

inline void PrintTo(const SecretStorageUnderTest& storage, std::ostream* out) { *out << storage.name; }

class CredentialStoreSuite : public ::testing::TestWithParam<SecretStorageUnderTest> {};

// The storages this runner tests; each runner defines it.
std::vector<SecretStorageUnderTest> storages_under_test();

inline std::string storage_name(const ::testing::TestParamInfo<SecretStorageUnderTest>& info) {
  return info.param.name;
}

}  // namespace kestro::platform::testing
