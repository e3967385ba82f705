// A store talking to the fake account platform, and what a sign-in at the fake leaves in the
// credential store: the set-up the account, cloud-action and voice tests share.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/time/clock.h"
#include "src/account/credentials.h"
#include "src/account/platform_store.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/test_pki.h"

namespace kestro::platform::testing {

// A store on `runtime` whose configuration names `fake`, whose HTTP client trusts the test
// authority, with `secrets` and `clock`.
inline std::shared_ptr<PlatformStore> fake_platform_store(test_support::FakeAccountPlatform& fake,
                                                          std::shared_ptr<SecretBackend> secrets,
                                                          const time::Clock& clock, async::Runtime& runtime) {
  PlatformStoreOptions options;
  options.secrets = std::move(secrets);
  options.http.trusted_ca_pem = test_support::test_pki().ca_pem;
  options.clock = &clock;
  options.runtime = &runtime;
  options.load_config = fake_platform_config(fake.origin(), fake.publishable_key());
  return *PlatformStore::create(std::move(options));
}

// What a sign-in as `user` leaves behind: a refresh token of the fake and the owner, written to
// `credentials`. Gives the refresh token.
inline std::string write_sign_in(const SystemCredentials& credentials, test_support::FakeAccountPlatform& fake,
                                 const test_support::FakeAccountPlatform::User& user) {
  const std::string refresh = fake.issue_refresh_token(user);
  EXPECT_TRUE(credentials.write_verified(kRefreshTokenRecord, refresh).ok());
  EXPECT_TRUE(credentials.write_verified(kLocalHistoryOwnerRecord, user.id).ok());
  return refresh;
}

}  // namespace kestro::platform::testing
