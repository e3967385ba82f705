/*
 * Checks two readings of a deep link against tables of URLs. One decides whether a link is the
 * billing return of a given scheme; the other reduces a link to a JSON description. Both take the
 * scheme as an argument, and the tables pass "kestro" and use other schemes as counterexamples.
 * The descriptions are compared as dumped text, so the order of their keys matters as well as the
 * values.
 */
#include "src/platform/deep_links.h"

#include <gtest/gtest.h>

#include <string>

#include "src/platform/billing.h"

namespace kestro::platform {
namespace {

// Only the scheme is compared without regard to case. Even an empty query after a bare question
// mark makes the link something else.
TEST(BillingReturn, IsExactlyTheCallbackOfTheApplicationsScheme) {
  struct Case {
    const char* url;
    bool billing_return;
  };
  const Case cases[] = {
      {"kestro://billing/callback", true},
      {"KESTRO://billing/callback", true},
      // Hosts of the application's own scheme keep their case.
      {"kestro://BILLING/callback", false},
      {"kestro://billing/callback?x=1", false},
      {"kestro://billing/callback?", false},
      {"kestro://billing/callback#top", false},
      {"kestro://billing/callback/", false},
      {"kestro://billing:80/callback", false},
      {"kestro://user@billing/callback", false},
      {"kestro://billing/Callback", false},
      {"other://billing/callback", false},
      {"kestro:billing/callback", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(billing::is_return(c.url, "kestro"), c.billing_return) << c.url;
}

TEST(DeepLinkShape, DescribesTheUrlWithoutAnyOfItsText) {
  struct Case {
    const char* url;
    const char* shape;
  };
  // Unrecognised text becomes "other", so private.example and the segment a never appear. Empty
  // segments are not counted: //a//secret/ gives 2. A bare # still counts as a fragment, and text
  // that is no URL yields nulls and zeroes instead of an error.
  const Case cases[] = {
      {"kestro://auth/callback?code=secret-code",
       R"({"schemeMatches":true,"host":"auth","firstPathSegment":"callback","pathSegments":1,"pathIsCallback":true,)"
       R"("hasQuery":true,"hasFragment":false,"hasCredentials":false,"hasPort":false})"},
      {"kestro:callback",
       R"({"schemeMatches":true,"host":null,"firstPathSegment":"callback","pathSegments":1,"pathIsCallback":false,)"
       R"("hasQuery":false,"hasFragment":false,"hasCredentials":false,"hasPort":false})"},
      {"https://billing/callback",
       R"({"schemeMatches":false,"host":"billing","firstPathSegment":"callback","pathSegments":1,"pathIsCallback":true,)"
       R"("hasQuery":false,"hasFragment":false,"hasCredentials":false,"hasPort":false})"},
      {"kestro://me:pw@private.example:8443//a//secret/#",
       R"({"schemeMatches":true,"host":"other","firstPathSegment":"other","pathSegments":2,"pathIsCallback":false,)"
       R"("hasQuery":false,"hasFragment":true,"hasCredentials":true,"hasPort":true})"},
      {"kestro://billing",
       R"({"schemeMatches":true,"host":"billing","firstPathSegment":null,"pathSegments":0,"pathIsCallback":false,)"
       R"("hasQuery":false,"hasFragment":false,"hasCredentials":false,"hasPort":false})"},
      {"::not a url::",
       R"({"schemeMatches":false,"host":null,"firstPathSegment":null,"pathSegments":0,"pathIsCallback":false,)"
       R"("hasQuery":false,"hasFragment":false,"hasCredentials":false,"hasPort":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(deep_link_shape(c.url, "kestro").dump(), c.shape) << c.url;
}

}  // namespace
}  // namespace kestro::platform
