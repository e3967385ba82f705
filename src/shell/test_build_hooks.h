// What a test build of the program changes in it: the e2e and display tests' programs hand these
// to `run`; the program itself leaves every one empty.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "src/account/platform_store.h"
#include "src/ai/provider_catalogue.h"

namespace kestro::app {

// The own-key engine's AI vendors: where it sends its requests and the authority its clients trust
// in place of the system's (empty: the system's). The program's own-key engine reaches only the
// deployment's vendor hosts (and an Alibaba Cloud API host the settings checked).
struct OwnKeyVendors {
  ai::VendorHosts hosts = ai::VendorHosts::deployed();
  std::string trusted_ca_pem;
};

struct TestBuildHooks {
  // Lets WebDriver drive the application's webviews.
  bool automation = false;
  // Changes the options the application's PlatformStore is built with (its secrets, the trust of
  // its HTTP client, its configuration).
  std::function<void(platform::PlatformStoreOptions&)> adjust_platform_store;
  // Changes the own-key engine's vendors.
  std::function<void(OwnKeyVendors&)> adjust_own_key_vendors;
  // Opens the pages the account area sends to the browser (a provider's sign-in page, a billing
  // page) in place of the desktop's default handler.
  std::function<Status(std::string_view url)> open_account_browser;
};

}  // namespace kestro::app
