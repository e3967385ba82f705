# Deployment values: the addresses and keys that differ between a test build and a release, set at
# build time as cache variables and checked here for their form. The defaults are test values of
# the right form that point nowhere real; a release build sets every one of them, for example
#   cmake -DKESTRO_AUTH_SERVICE_URL=https://... -DKESTRO_AUTH_PUBLISHABLE_KEY=... ...
# They reach the program only through src/deployment (deployment.h); no source file spells them.

set(KESTRO_APP_IDENTIFIER "app.kestro.desktop" CACHE STRING
    "Reverse-DNS application identifier; names the data and cache directories")

# The hosted auth service's project: its https origin (no path) and its publishable key (the
# vendor's 15-character prefix followed by 31 letters, digits or underscores).
set(KESTRO_AUTH_SERVICE_URL "https://kestro-test-project.auth.example" CACHE STRING
    "https origin of the hosted auth service project")
set(KESTRO_AUTH_PUBLISHABLE_KEY "sb_publishable_TEST0nly00000000000000000000000" CACHE STRING
    "Publishable key of the hosted auth service project")
set(KESTRO_AUTH_REGION "us-east-1" CACHE STRING "Region of the account platform")

# The update-signing public key: a minisign public-key document (comment line and key line),
# base64-encoded as one line. The test key was made with
#   openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER | tail -c 32
# as the key line "RW" + base64("Ed" + key id 4B45535452305445 little-endian + the 32 bytes);
# its secret half was discarded, so nothing signed for a test build ever verifies.
set(KESTRO_UPDATE_PUBLIC_KEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEI0NTUzNTQ1MjMwNTQ0NQpSV1JGVkRCU1ZGTkZTLytiTVNsS1VjUG4xcDNTYlhHenEwQ0xUNXRFOVFQT1dqTVZ4dHdtYVBMSQo="
    CACHE STRING "base64 of the minisign public key that verifies update archives")

# The error-reporting project's DSN: https://<32 hex digits>@<ingestion host>/<numeric project id>.
set(KESTRO_ERROR_REPORTING_DSN
    "https://0123456789abcdef0123456789abcdef@o4500000000000000.ingest.errors.example/45000000000001"
    CACHE STRING "DSN of the hosted error-reporting project")

# The product-analytics service's two ingestion origins, which the pages may connect to.
set(KESTRO_ANALYTICS_US_ORIGIN "https://us.ingest.analytics.example" CACHE STRING
    "US ingestion origin of the product-analytics service")
set(KESTRO_ANALYTICS_EU_ORIGIN "https://eu.ingest.analytics.example" CACHE STRING
    "EU ingestion origin of the product-analytics service")

# The product-analytics project: its key (the vendor's "phc_" prefix and letters and digits) and
# its ingestion host, one of the two origins above. Empty by default: analytics stays off unless a
# build sets both.
set(KESTRO_ANALYTICS_KEY "" CACHE STRING "Project key of the product-analytics service (empty: off)")
set(KESTRO_ANALYTICS_HOST "" CACHE STRING "Ingestion origin the pages send analytics to (empty: off)")

# The identity provider's avatar-image hosts, numbered 1 to 6: six https origins.
set(KESTRO_AVATAR_IMAGE_ORIGINS
    "https://avatar1.images.example;https://avatar2.images.example;https://avatar3.images.example;https://avatar4.images.example;https://avatar5.images.example;https://avatar6.images.example"
    CACHE STRING "The six https origins of the identity provider's avatar images, in order")

# The maker's addresses that the opener may open: the website (an https origin; its terms page is
# that origin followed by "/terms"), the support e-mail address and the store listing id; and the
# download page, which must be one of the website addresses the opener allows.
set(KESTRO_WEBSITE_ORIGIN "https://kestro.example" CACHE STRING "https origin of the product website")
set(KESTRO_SUPPORT_EMAIL "support@kestro.example" CACHE STRING "Support e-mail address")
set(KESTRO_STORE_LISTING_ID "9NKESTR0TEST" CACHE STRING "The product's store listing id")
set(KESTRO_DOWNLOAD_URL "https://kestro.example" CACHE STRING
    "The product website's download address (the website origin or its terms page)")

function(_kestro_deployment_check name regex what)
  if(NOT "${${name}}" MATCHES "${regex}")
    message(FATAL_ERROR "${name} is not ${what}: \"${${name}}\"")
  endif()
endfunction()

# An https origin: scheme, lower-case host and an optional port; no user, path, query or fragment.
set(_kestro_https_origin "^https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]+)?$")

_kestro_deployment_check(KESTRO_APP_IDENTIFIER "^[a-z][a-z0-9-]*(\\.[a-z][a-z0-9-]*)+$"
                         "a reverse-DNS identifier")
_kestro_deployment_check(KESTRO_AUTH_SERVICE_URL "${_kestro_https_origin}" "an https origin")
_kestro_deployment_check(KESTRO_AUTH_PUBLISHABLE_KEY "^sb_publishable_[A-Za-z0-9_]+$"
                         "a publishable key")
string(LENGTH "${KESTRO_AUTH_PUBLISHABLE_KEY}" _kestro_length)
if(NOT _kestro_length EQUAL 46)
  message(FATAL_ERROR "KESTRO_AUTH_PUBLISHABLE_KEY must be 46 characters long, not ${_kestro_length}")
endif()
_kestro_deployment_check(KESTRO_AUTH_REGION "^[a-z]+(-[a-z]+)+-[0-9]+$" "a region name")
# 113 bytes of key document give 152 base64 characters ending in one "="; the document begins
# with "untrusted comment:".
_kestro_deployment_check(KESTRO_UPDATE_PUBLIC_KEY "^dW50cnVzdGVkIGNvbW1lbnQ6[A-Za-z0-9+/]+=$"
                         "a base64-encoded minisign public key")
string(LENGTH "${KESTRO_UPDATE_PUBLIC_KEY}" _kestro_length)
if(NOT _kestro_length EQUAL 152)
  message(FATAL_ERROR "KESTRO_UPDATE_PUBLIC_KEY must be 152 characters long, not ${_kestro_length}")
endif()
_kestro_deployment_check(KESTRO_ERROR_REPORTING_DSN
                         "^https://[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]@[a-z0-9]([a-z0-9.-]*[a-z0-9])?/[0-9]+$"
                         "a DSN (https://<32 hex digits>@<host>/<project id>)")
_kestro_deployment_check(KESTRO_ANALYTICS_US_ORIGIN "${_kestro_https_origin}" "an https origin")
_kestro_deployment_check(KESTRO_ANALYTICS_EU_ORIGIN "${_kestro_https_origin}" "an https origin")
if(NOT KESTRO_ANALYTICS_KEY STREQUAL "" OR NOT KESTRO_ANALYTICS_HOST STREQUAL "")
  _kestro_deployment_check(KESTRO_ANALYTICS_KEY "^phc_[A-Za-z0-9]+$" "a product-analytics project key")
  if(NOT KESTRO_ANALYTICS_HOST STREQUAL KESTRO_ANALYTICS_US_ORIGIN AND
     NOT KESTRO_ANALYTICS_HOST STREQUAL KESTRO_ANALYTICS_EU_ORIGIN)
    message(FATAL_ERROR "KESTRO_ANALYTICS_HOST must be KESTRO_ANALYTICS_US_ORIGIN or "
                        "KESTRO_ANALYTICS_EU_ORIGIN: \"${KESTRO_ANALYTICS_HOST}\"")
  endif()
endif()
list(LENGTH KESTRO_AVATAR_IMAGE_ORIGINS _kestro_length)
if(NOT _kestro_length EQUAL 6)
  message(FATAL_ERROR "KESTRO_AVATAR_IMAGE_ORIGINS must list six origins, not ${_kestro_length}")
endif()
foreach(_kestro_origin IN LISTS KESTRO_AVATAR_IMAGE_ORIGINS)
  if(NOT _kestro_origin MATCHES "${_kestro_https_origin}")
    message(FATAL_ERROR "KESTRO_AVATAR_IMAGE_ORIGINS holds \"${_kestro_origin}\", which is not an https origin")
  endif()
endforeach()
_kestro_deployment_check(KESTRO_WEBSITE_ORIGIN "${_kestro_https_origin}" "an https origin")
# The opener compares addresses in their standard form, which never spells the default port.
if(KESTRO_WEBSITE_ORIGIN MATCHES ":443$")
  message(FATAL_ERROR "KESTRO_WEBSITE_ORIGIN must not name the default port 443")
endif()
# No "*" and no "?": the address becomes part of the opener's patterns.
_kestro_deployment_check(KESTRO_SUPPORT_EMAIL "^[A-Za-z0-9._%+-]+@[a-z0-9]([a-z0-9.-]*[a-z0-9])?$"
                         "an e-mail address")
_kestro_deployment_check(KESTRO_STORE_LISTING_ID "^[A-Z0-9]+$" "a store listing id")
# The download page opens through the opener, which allows the website origin and its terms page
# only; any other address would be refused at run time.
if(NOT KESTRO_DOWNLOAD_URL STREQUAL KESTRO_WEBSITE_ORIGIN AND
   NOT KESTRO_DOWNLOAD_URL STREQUAL "${KESTRO_WEBSITE_ORIGIN}/" AND
   NOT KESTRO_DOWNLOAD_URL STREQUAL "${KESTRO_WEBSITE_ORIGIN}/terms")
  message(FATAL_ERROR "KESTRO_DOWNLOAD_URL must be KESTRO_WEBSITE_ORIGIN or its terms page, which "
                      "the opener allows: \"${KESTRO_DOWNLOAD_URL}\"")
endif()

# The payment provider's hosts that billing links may point to: its checkout pages and its
# customer portal. Compared exactly with the host of a link the account platform hands out.
set(KESTRO_BILLING_CHECKOUT_HOST "checkout.payments.example" CACHE STRING
    "Host of the payment provider's checkout pages")
set(KESTRO_BILLING_PORTAL_HOST "billing.payments.example" CACHE STRING
    "Host of the payment provider's customer portal")
_kestro_deployment_check(KESTRO_BILLING_CHECKOUT_HOST "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$" "a lower-case host name")
_kestro_deployment_check(KESTRO_BILLING_PORTAL_HOST "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$" "a lower-case host name")

# The own-key engine's AI vendors: the https origins of their APIs, and the domain suffix that an
# Alibaba Cloud US (Virginia) API host must end with (a workspace label goes in front of it). The
# vendors' published values, which unlike the test values above are the defaults: they are the
# same for every build, and tests point the engine at a loopback server of their own instead. The
# engine sends a user's own key only to these hosts.
set(KESTRO_GROQ_API_ORIGIN "https://api.groq.com" CACHE STRING "https origin of Groq's API")
set(KESTRO_OPENAI_API_ORIGIN "https://api.openai.com" CACHE STRING "https origin of OpenAI's API")
set(KESTRO_OPENROUTER_API_ORIGIN "https://openrouter.ai" CACHE STRING "https origin of OpenRouter's API")
set(KESTRO_GEMINI_API_ORIGIN "https://generativelanguage.googleapis.com" CACHE STRING
    "https origin of Google AI's Gemini API")
set(KESTRO_ALIBABA_API_HOST_SUFFIX ".us-east-1.maas.aliyuncs.com" CACHE STRING
    "Domain suffix of Alibaba Cloud's US (Virginia) API hosts, beginning with a dot")
foreach(_kestro_vendor GROQ OPENAI OPENROUTER GEMINI)
  _kestro_deployment_check(KESTRO_${_kestro_vendor}_API_ORIGIN "${_kestro_https_origin}" "an https origin")
endforeach()
_kestro_deployment_check(KESTRO_ALIBABA_API_HOST_SUFFIX "^(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$"
                         "a lower-case domain suffix beginning with a dot")

# The update check's release document lives on the auth service project's public storage.
set(KESTRO_UPDATE_ENDPOINT
    "${KESTRO_AUTH_SERVICE_URL}/storage/v1/object/public/downloads/updates/latest.json")

# The avatar origins as a C++ initializer list, for the generated source.
list(TRANSFORM KESTRO_AVATAR_IMAGE_ORIGINS PREPEND "\"" OUTPUT_VARIABLE _kestro_quoted)
list(TRANSFORM _kestro_quoted APPEND "\"")
list(JOIN _kestro_quoted ", " KESTRO_AVATAR_IMAGE_ORIGINS_INIT)
