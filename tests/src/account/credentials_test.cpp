/*
 * Gives the shared credential-store suite its in-memory storage, and adds tests that need no
 * working storage at all. The same storage object serves the store under test and the independent
 * lookup, so the lookup sees exactly what the store wrote. The other tests check how service names
 * are built from the bundle and the deployment's identifier, and what the store answers when no
 * session bus can be reached. That last test changes an environment variable of the whole process,
 * so it has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "src/account/credentials.h"
#include "src/account/platform_config.h"
#include "src/deployment/deployment.h"
#include "tests/src/account/credential_store_suite.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform::testing {

std::vector<SecretStorageUnderTest> storages_under_test() {
  // Static, so the lambdas below can use it without a capture and each open() gives the same
  // object; whatever a test leaves in it is still there for the next one in this process.
  static const auto memory = std::make_shared<MemorySecrets>();
  return {{"Memory", [] { return std::static_pointer_cast<SecretBackend>(memory); },
           [](const std::string& service, const std::string& account) { return memory->item(service, account); }}};
}

namespace {

TEST(ApplicationIdentifier, ADebugBundleKeepsItsSecretsApart) {
  struct Case {
    const char* configured;
    std::optional<std::string_view> bundle;
    const char* expected;
  };
  // The bundle's name is taken when it is the configured identifier plus ".debug". A configured
  // name that already ends in ".debug" is kept, so the suffix is not doubled.
  const Case cases[] = {
      {"app.kestro.desktop", std::nullopt, "app.kestro.desktop"},
      {"app.kestro.desktop", "app.kestro.desktop.debug", "app.kestro.desktop.debug"},
      {"app.kestro.desktop", "app.kestro.desktop", "app.kestro.desktop"},
      {"app.kestro.desktop", "app.kestro.desktop.debug.debug", "app.kestro.desktop"},
      {"app.kestro.desktop", "other.debug", "app.kestro.desktop"},
      {"app.kestro.desktop.debug", "app.kestro.desktop.debug.debug", "app.kestro.desktop.debug"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(application_identifier(c.configured, c.bundle), c.expected) << c.bundle.value_or("<none>");
  }
}

TEST(SystemCredentials, ServiceIsTheIdentifierADotAndTheStoreName) {
  const std::string identifier(appconfig::deployment().identifier);
  EXPECT_EQ(SystemCredentials::for_app("byok", std::make_shared<MemorySecrets>()).service(), identifier + ".byok");
  auto config = PlatformConfig::load();
  ASSERT_TRUE(config.ok()) << config.error();
  auto project = url::parse(config->supabase_url);
  ASSERT_TRUE(project.ok());
  EXPECT_EQ(config->credentials(std::make_shared<MemorySecrets>()).service(),
            identifier + ".auth." + project->hostname());
}

// Without a Secret Service nothing is kept anywhere else: every operation fails with the store's
// sentence, and standard error says what the session lacks.
TEST(SecretService, WithoutOneNothingIsStored) {
  test_support::TempFolder folder;
  const std::string bus = "unix:path=" + (folder.path() / "no-bus").string();
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string kept = previous ? previous : "";
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1), 0);

  const SystemCredentials store("app.kestro.desktop.test-missing", secret_service());
  ::testing::internal::CaptureStderr();
  auto written = store.write_verified(kRefreshTokenRecord, "never-kept");
  auto read = store.read(kRefreshTokenRecord);
  auto removed = store.remove(kRefreshTokenRecord);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Restored before the checks below: a failing ASSERT leaves the test at once, and later tests
  // would inherit the dead address. A variable that was unset is removed, not set to an empty
  // text.
  if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  ASSERT_FALSE(written.ok());
  ASSERT_FALSE(read.ok());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(written.error(), kCredentialStorageUnavailable);
  EXPECT_EQ(read.error(), kCredentialStorageUnavailable);
  EXPECT_EQ(removed.error(), kCredentialStorageUnavailable);
  EXPECT_NE(log.find("such as GNOME Keyring"), std::string::npos) << log;
  // The message about the missing service must not repeat the secret that could not be written.
  EXPECT_EQ(log.find("never-kept"), std::string::npos) << log;
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace kestro::platform::testing
