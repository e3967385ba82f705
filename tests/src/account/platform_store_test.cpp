/*
 * Drives one credential store through its failure and shutdown states, using the fixture's `run`
 * to wait for each asynchronous job and get its result. The tests share the fixture's store,
 * fault-injecting secret storage, clock and runtime, so a test that spoils its store puts a new
 * one in the same member. Together they pin down two different refusals: a crashed job makes later
 * ones fail with `kCredentialLockFailed`, while a stopped store answers `kCredentialTaskFailed`.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>

#include "src/account/errors.h"
#include "src/account/platform_store.h"
#include "tests/src/account/platform_fixture.h"

namespace kestro::platform::testing {
namespace {

using namespace std::chrono_literals;

class StoreSequence : public PlatformFixture {};

// A credential job that throws may have left the records half-changed: it answers its own failure,
// and every later credential job of the store, over one record or several, is refused.
TEST_F(StoreSequence, ACredentialJobThatThrowsStopsEveryLaterOne) {
  // `crash` runs only after the loop has replaced the store. The lambdas capture `this`, so they
  // use the `store` member as it is at that moment, not the one present when the table was built.
  struct Case {
    const char* what;
    std::function<void()> crash;
  };
  const Case cases[] = {
      {"the work throws",
       [this] {
         CredentialWork<bool> crash = [](const SystemCredentials&) -> Result<bool> {
           throw std::runtime_error("work crashed");
         };
         auto crashed = run(with_credentials<bool>(store, store->credentials(config), crash));
         ASSERT_FALSE(crashed.ok());
         EXPECT_EQ(crashed.error(), kCredentialTaskFailed);
       }},
      {"the secret storage throws",
       [this] {
         faults->throwing_reads.insert(std::string(kRefreshTokenRecord));
         auto crashed = run(read_credential(store, store->credentials(config), std::string(kRefreshTokenRecord)));
         // Cleared before the assertions, so the read refused later in the loop is the store's own
         // doing and not a second injected throw.
         faults->throwing_reads.clear();
         ASSERT_FALSE(crashed.ok());
         EXPECT_EQ(crashed.error(), kCredentialTaskFailed);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A store of its own for each case: the refusal lasts for the store's life.
    (void)store->stop(60s);
    PlatformStoreOptions options;
    options.secrets = faults;
    options.clock = &clock;
    options.runtime = &runtime;
    // `loader` copies the pointer to the previous store before `store` is reassigned. Capturing
    // `this` instead would make the new store ask itself for its configuration.
    options.load_config = [loader = store] { return loader->load_config(); };
    store = *PlatformStore::create(std::move(options));
    ASSERT_TRUE(credentials().write_verified(kRefreshTokenRecord, "token").ok());

    // A healthy read first, so the refusals below can only follow from the crash.
    ASSERT_TRUE(run(read_credential(store, store->credentials(config), std::string(kRefreshTokenRecord))).ok());
    c.crash();
    auto read = run(read_credential(store, store->credentials(config), std::string(kRefreshTokenRecord)));
    auto written = run(write_credential(store, store->credentials(config), std::string(kRefreshTokenRecord), "other"));
    auto removed = run(remove_credential(store, store->credentials(config), std::string(kRefreshTokenRecord)));
    CredentialWork<void> clear = [](const SystemCredentials& s) { return clear_auth_credentials(s); };
    auto cleared = run(with_credentials<void>(store, store->credentials(config), clear));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), kCredentialLockFailed);
    for (const Status& refused : {written, removed, cleared}) {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), kCredentialLockFailed);
    }
    EXPECT_EQ(stored(kRefreshTokenRecord).value_or("<none>"), "token") << "the refused work never ran";
  }
}

// The store's state belongs to its sequence: touched from elsewhere, a test runner aborts.
TEST_F(StoreSequence, TouchingTheSessionOffTheSequenceAborts) {
  EXPECT_TRUE(on_sequence([&] { return store->session_on_sequence().has_value(); }).ok());
  // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and its
  // store usable for the next check.
  EXPECT_DEATH((void)store->session_on_sequence(), "touched the state of sequence platform store off it");
  EXPECT_DEATH((void)store->signed_out_on_sequence(), "touched the state of sequence platform store off it");
  EXPECT_DEATH((void)store->credentials(config).read(kRefreshTokenRecord),
               "touched the state of sequence platform store off it");
}

// After stop() the store starts nothing: no credential work and no renewal.
TEST_F(StoreSequence, AStoppedStoreNeitherTouchesTheRecordsNorRenews) {
  auto user = platform.add_user("ada@example.com");
  sign_in(user);
  EXPECT_TRUE(store->stop(60s));
  auto read = run(read_credential(store, store->credentials(config), std::string(kRefreshTokenRecord)));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kCredentialTaskFailed);
  auto token = run(access_token(store, config));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), kAuthUnavailable);
  // The renewal is refused before any request goes out, not after a failed one.
  EXPECT_EQ(refreshes(), 0u);
}

}  // namespace
}  // namespace kestro::platform::testing
