// The application as the workspace's end-to-end test drives it: the real program with WebDriver
// automation allowed, signed in to a fake account platform that runs inside it. The platform is
// started only by the application itself (not by the worker and crash-reporter roles this
// executable also plays), when setup builds the account store: the store then keeps its
// credentials in memory, where a signed-in user's refresh token already is, trusts the test
// authority and talks to the fake's address.
//
// With KESTRO_E2E_SIGNED_OUT=1 in the environment nobody is signed in, and the code e-mailed to
// the user is always kSignInCode, so that the test can sign in as a person would.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "src/account/credentials.h"
#include "src/account/platform_store.h"
#include "src/shell/application.h"
#include "src/shell/run.h"
#include "src/shell/setup.h"
#include "tests/src/account/fake_platform_config.h"
#include "tests/src/account/secret_storage_fakes.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/test_pki.h"

namespace {

using kestro::platform::PlatformStoreOptions;

// The signed-in user's address, which the test reads back from the page.
constexpr const char* kUserEmail = "ada@example.com";
constexpr const char* kSignInCode = "246810";

bool signed_out() {
  const char* value = std::getenv("KESTRO_E2E_SIGNED_OUT");
  return value != nullptr && std::string(value) == "1";
}

void sign_in_to_fake_platform(PlatformStoreOptions& options) {
  // Lives until the process ends, like the store that talks to it.
  static auto* platform = new kestro::test_support::FakeAccountPlatform();
  auto secrets = std::make_shared<kestro::platform::testing::MemorySecrets>();
  auto load_config = kestro::platform::testing::fake_platform_config(platform->origin(), platform->publishable_key());
  const auto user = platform->add_user(kUserEmail);
  if (signed_out()) {
    platform->set_sent_otp_code(kSignInCode);
  } else if (auto config = load_config(); config.ok()) {
    auto credentials = config->credentials(secrets);
    (void)credentials.write_verified(kestro::platform::kRefreshTokenRecord, platform->issue_refresh_token(user));
    (void)credentials.write_verified(kestro::platform::kLocalHistoryOwnerRecord, user.id);
  }
  options.secrets = std::move(secrets);
  options.http.trusted_ca_pem = kestro::test_support::test_pki().ca_pem;
  options.load_config = std::move(load_config);
}

}  // namespace

int main(int argc, char** argv) {
  kestro::app::allow_automation();
  kestro::app::adjust_platform_store(sign_in_to_fake_platform);
  return kestro::app::run(std::vector<std::string>(argv, argv + argc));
}
