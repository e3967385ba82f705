// A PlatformStore wired to the fake account platform: its configuration names the fake's address,
// its HTTP client trusts the test authority, its secrets are in memory (with fault injection),
// its host clock is driven by hand and its reports are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/time/clock.h"
#include "src/account/platform_store.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/fake_platform_store.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/test_pki.h"

namespace kestro::platform::testing {

class PlatformFixture : public ::testing::Test {
 protected:
  PlatformFixture() {
    store = fake_platform_store(platform, faults, clock, runtime);
    config = *store->load_config();
  }

  ~PlatformFixture() override {
    // The store's tasks end before the runtime does.
    EXPECT_TRUE(store->stop(std::chrono::seconds(120)));
  }

  // Runs a coroutine to its end (a generous limit for a loaded machine).
  template <class T>
  auto run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work), std::chrono::seconds(120));
  }

  // The credential store as another client of the Secret Service sees it: not the store's own
  // (which is used only on its sequence).
  SystemCredentials credentials() const { return config.credentials(faults); }
  // Runs `fn` in a job of the store's sequence, where its state may be touched.
  template <class F>
  auto on_sequence(F fn) {
    return store->sequence().run_sync(std::move(fn));
  }
  std::optional<std::string> stored(std::string_view record) const {
    return memory->item(credentials().service(), record);
  }
  // What a sign-in leaves behind: the refresh token and the owner in the credential store.
  std::string sign_in(const test_support::FakeAccountPlatform::User& user) {
    return write_sign_in(credentials(), platform, user);
  }
  std::size_t refreshes() const { return platform.requests_to("/auth/v1/token").size(); }

  // Waits, with a generous deadline, until `done` holds; false when it never did.
  static bool eventually(const std::function<bool()>& done) { return test_support::eventually(done); }

  test_support::FakeAccountPlatform platform;
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  time::ManualClock clock;
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2}};
  std::shared_ptr<MemorySecrets> memory = std::make_shared<MemorySecrets>();
  std::shared_ptr<FaultySecrets> faults = std::make_shared<FaultySecrets>(memory);
  std::shared_ptr<PlatformStore> store;
  PlatformConfig config;
};

}  // namespace kestro::platform::testing
