// The fake account platform with a signed-in user, a PlatformStore wired to it, and a runtime whose
// timers move only when a test advances them: time limits and poll intervals of the cloud-action
// requests pass without waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/timers.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"
#include "src/account/platform_http.h"
#include "src/account/platform_store.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/fake_platform_store.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/test_pki.h"

namespace kestro::cloud_actions::testing {

inline constexpr std::string_view kActionsRoute = "/functions/v1/platform/v1/ai/actions/";
// Where actions are submitted.
inline constexpr std::string_view kSubmitRoute = "/functions/v1/platform/v1/ai/actions";

class CloudPlatformFixture : public ::testing::Test {
 protected:
  CloudPlatformFixture() {
    store = platform::testing::fake_platform_store(fake, secrets, clock, runtime);
    user = fake.add_user("ada@example.com");
    platform::testing::write_sign_in(store->load_config()->credentials(secrets), fake, user);
  }

  ~CloudPlatformFixture() override { EXPECT_TRUE(store->stop(std::chrono::seconds(120))); }

  // Runs a coroutine to its end. Its limit waits on the manual timers: only for work that parks on
  // no timer of its own.
  template <class T>
  auto run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work), std::chrono::seconds(120));
  }

  platform::PlatformTransport transport() {
    auto made = run(platform::transport(store));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    return std::move(made).value();
  }

  codec::Uuid owner() const { return *codec::Uuid::parse(user.id); }

  // An instant `from_now` after the clock's current time, as RFC 3339 text.
  std::string at(std::chrono::milliseconds from_now) const {
    return time::format_rfc3339(clock.wall() + from_now);
  }

  std::size_t requests(std::string_view method, const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : fake.requests_to(path)) count += request.method == method ? 1 : 0;
    return count;
  }
  std::size_t action_requests() const {
    std::size_t count = 0;
    for (const auto& request : fake.requests()) count += request.path.starts_with(kActionsRoute) ? 1 : 0;
    return count;
  }

  test_support::FakeAccountPlatform fake;
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard reporting{reports};
  time::ManualClock clock;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>(clock);
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 2, .timers = timers}};
  std::shared_ptr<platform::testing::MemorySecrets> secrets = std::make_shared<platform::testing::MemorySecrets>();
  std::shared_ptr<platform::PlatformStore> store;
  test_support::FakeAccountPlatform::User user;
};

}  // namespace kestro::cloud_actions::testing
