// Serving the front end: content types, the security policy header, missing paths, and the
// embedded copy of the built front end.
#include "framework/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "tests/support/build_paths.h"
#include "ui/embedded_assets.h"

namespace kestro::framework {
namespace {

// The less obvious cases are an upper-case extension, which must match all the same, a name
// without any extension, and a dot that belongs to a directory: "/dir.v2/file" has no extension
// and gets the fallback type.
TEST(Assets, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},          {"/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/App-1a2b3c4d.CSS", "text/css"}, {"/assets/inter-latin.woff2", "font/woff2"},
      {"/assets/KaTeX_Main.ttf", "font/ttf"},  {"/images/sign-in-art.webp", "image/webp"},
      {"/images/providers/apple.svg", "image/svg+xml"}, {"/listen-demo/en-introduction.wav", "audio/wav"},
      {"/listen-demo/provenance.json", "application/json"}, {"/images/notes.md", "text/markdown"},
      {"/LICENSE", "application/octet-stream"}, {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(Assets, ServesFilesWithThePolicyAndAnswers404ForAnythingElse) {
  // The stored path contains a real space, while the request below spells it %20, so serving it
  // proves that URLs are decoded before the lookup.
  MemoryAssets assets({{"/index.html", "<p>hi</p>"}, {"/images/a b.png", "PNG"}});
  ContentSecurityPolicy policy{{"default-src", "'self' customprotocol: asset:"},
                               {"connect-src", "ipc: http://ipc.localhost"},
                               {"object-src", "'none'"}};
  const std::string csp = csp_header_value(policy);
  // The directives come out sorted by name, with connect-src ahead of default-src although the
  // policy lists them the other way round, so the header text does not depend on the order of
  // writing.
  EXPECT_EQ(csp, "connect-src ipc: http://ipc.localhost; default-src 'self' customprotocol: asset:; object-src 'none'");

  // The bare root stands for /index.html, and a query string plays no part in finding the file.
  for (const char* url : {"kapp://localhost/", "kapp://localhost/index.html?view=settings"}) {
    HttpResponse page = serve_asset(assets, url, csp);
    EXPECT_EQ(page.status, 200) << url;
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_EQ(page.body, "<p>hi</p>");
    EXPECT_EQ(find_header(page.headers, "content-security-policy"), csp);
  }
  EXPECT_EQ(serve_asset(assets, "kapp://localhost/images/a%20b.png", csp).body, "PNG");
  // A path that is absent, one that is merely a prefix of a stored path, a known path under
  // another scheme, and a malformed percent escape. All four get the same plain 404.
  for (const char* url : {"kapp://localhost/missing.js", "kapp://localhost/index.htm", "https://localhost/index.html",
                          "kapp://localhost/%zz"}) {
    HttpResponse missing = serve_asset(assets, url, csp);
    EXPECT_EQ(missing.status, 404) << url;
    EXPECT_EQ(missing.body, "not found");
  }
}

TEST(Assets, ADamagedEntryIsAnErrorNotAFile) {
  static const unsigned char garbage[] = {1, 2, 3, 4};
  // Four bytes that do not unpack to the 100 the entry claims. A damaged entry must give 500, so
  // that it can be told from a path that is not in the table, which gives 404.
  static const EmbeddedAsset entries[] = {{"/index.html", garbage, sizeof garbage, 100}};
  EmbeddedAssets assets({entries, 1});
  EXPECT_EQ(serve_asset(assets, "kapp://localhost/index.html", "").status, 500);
  EXPECT_EQ(serve_asset(assets, "kapp://localhost/other.html", "").status, 404);
}

TEST(Assets, TheEmbeddedFrontEndIsTheBuildOutputByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dist = test_support::ui_dist_dir();
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    // Builds the path the way the table writes it, with a leading slash and forward slashes, so
    // the two sets can be compared directly.
    if (entry.is_regular_file()) built.insert("/" + fs::relative(entry.path(), dist).generic_string());
  }
  // Without this an empty build directory and an empty table would compare equal and the test
  // would pass on nothing.
  ASSERT_TRUE(built.count("/index.html"));

  const AssetTable table = ui::embedded_assets();
  std::set<std::string> embedded;
  for (std::size_t i = 0; i < table.count; ++i) {
    const EmbeddedAsset& asset = table.entries[i];
    if (i > 0) {
      // Strictly less, so a duplicated path fails here as well as one out of order.
      EXPECT_LT(std::string(table.entries[i - 1].path), std::string(asset.path)) << "table not sorted";
    }
    embedded.insert(asset.path);
    auto content = decompress_asset(asset);
    ASSERT_TRUE(content.ok()) << content.error();
    // The leading slash has to go: joining a path with an absolute one discards the left side, and
    // the file would be looked up at the root of the file system.
    std::ifstream in(dist / std::string(asset.path).substr(1), std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(*content, expected) << asset.path;
    // Packing may make a tiny file slightly larger, so the stored size is allowed to exceed the
    // original, by less than 64 bytes.
    EXPECT_LT(asset.size, asset.original_size + 64) << asset.path;
  }
  // Fails in both directions: for a built file that was not embedded, and for an embedded one that
  // the build no longer produces.
  EXPECT_EQ(embedded, built);

  EmbeddedAssets provider(table);
  auto index = provider.get("/index.html");
  // The result says whether reading worked and the optional inside it whether the path exists, so
  // both are checked before the content is used.
  ASSERT_TRUE(index.ok() && index->has_value());
  EXPECT_NE((*index)->find("<title>Kestro</title>"), std::string::npos);
}

// The images the pages load by name are in the program, served as images, and the ones the pages
// import are there once each under their content-hashed names.
TEST(Assets, TheEmbeddedFrontEndCarriesItsImages) {
  const AssetTable table = ui::embedded_assets();
  std::set<std::string> paths;
  for (std::size_t i = 0; i < table.count; ++i) paths.insert(table.entries[i].path);

  EmbeddedAssets provider(table);
  for (const char* path : {"/images/onboarding-permissions.webp", "/images/onboarding-permissions-dark.webp",
                           "/images/onboarding-stealth.webp", "/images/onboarding-stealth-dark.webp",
                           "/images/sign-in-art.webp", "/images/sign-in-art-dark-charcoal.webp",
                           "/images/providers/google.png", "/images/providers/apple.svg",
                           "/images/providers/microsoft.svg", "/images/illustrations.md", "/images/providers/marks.md"}) {
    ASSERT_TRUE(paths.count(path)) << path;
    HttpResponse served = serve_asset(provider, std::string("kapp://localhost") + path, "");
    EXPECT_EQ(served.status, 200) << path;
    EXPECT_EQ(served.content_type, mime_type_for(path)) << path;
    EXPECT_FALSE(served.body.empty()) << path;
  }
  for (const auto& [prefix, extension] : {std::pair{"/assets/app-icon-light-", ".png"},
                                          std::pair{"/assets/app-icon-dark-", ".png"},
                                          std::pair{"/assets/upgrade-wave-", ".webp"}}) {
    std::size_t found = 0;
    for (const std::string& path : paths) {
      // The hash is taken to be 8 characters long: "/assets/app-icon-light-" has 23 and ".png" has
      // 4, so a match has exactly 35. The length check keeps out files that share the prefix but
      // carry a longer name.
      found += path.starts_with(prefix) && path.ends_with(extension) && path.size() == std::string(prefix).size() + 8 + std::string(extension).size();
    }
    // Zero would mean that the image is missing, and more than one that several copies under
    // different hashes were embedded.
    EXPECT_EQ(found, 1u) << prefix;
  }
}

}  // namespace
}  // namespace kestro::framework
