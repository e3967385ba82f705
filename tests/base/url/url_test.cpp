// URL parsing against a table of answers from an independent implementation, plus the parts
// that table cannot show (error texts, defaults, invalid UTF-8, concurrency).
//
// url_oracle.json is made by Node's URL and URLSearchParams from tools/url-oracle/cases.mjs:
//   node tools/url-oracle/generate.mjs > tests/base/url/url_oracle.json
#include "base/url/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.h"

namespace kestro::url {
namespace {

using nlohmann::json;

const json& oracle() {
  static const json table = [] {
    std::ifstream in(std::string(test_support::source_dir()) + "/tests/base/url/url_oracle.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return table;
}

std::string describe(const json& row) {
  std::string text = "input " + row["input"].dump();
  if (row.contains("base")) text += " base " + row["base"].dump();
  return text;
}

FormPairs pairs_of(const json& array) {
  FormPairs pairs;
  for (const auto& pair : array) pairs.emplace_back(pair[0], pair[1]);
  return pairs;
}

std::string optional_text(const json& value) { return value.is_null() ? "" : value.get<std::string>(); }

TEST(UrlOracle, EveryUrlParsesOrFailsAsTheReferenceDoes) {
  const json& rows = oracle()["urls"];
  ASSERT_GT(rows.size(), 400u);
  for (const auto& row : rows) {
    SCOPED_TRACE(describe(row));
    std::optional<Url> base;
    if (row.contains("base")) {
      auto parsed_base = parse(row["base"].get<std::string>());
      ASSERT_TRUE(parsed_base.ok());
      base = *parsed_base;
    }
    auto url = parse(row["input"].get<std::string>(), base ? &*base : nullptr);
    if (row.contains("failure")) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      continue;
    }
    if (!url.ok()) {
      ADD_FAILURE() << "failed with " << url.error();
      continue;
    }
    EXPECT_EQ(url->href(), row["href"]);
    EXPECT_EQ(url->origin(), row["origin"]);
    EXPECT_EQ(url->scheme() + ":", row["protocol"]);
    EXPECT_EQ(url->username(), row["username"]);
    EXPECT_EQ(url->password(), row["password"]);
    EXPECT_EQ(url->host(), row["host"]);
    EXPECT_EQ(url->hostname(), row["hostname"]);
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", row["port"]);
    EXPECT_EQ(url->path(), row["pathname"]);
    EXPECT_EQ(url->has_query(), !row["query"].is_null());
    EXPECT_EQ(url->query(), optional_text(row["query"]));
    EXPECT_EQ(url->has_fragment(), !row["fragment"].is_null());
    EXPECT_EQ(url->fragment(), optional_text(row["fragment"]));

    // The serialisation reads back as the same URL.
    auto again = parse(url->href());
    EXPECT_EQ(again.ok() ? again->href() : again.error(), url->href());
  }
}

TEST(UrlOracle, FormDecodingMatchesTheReference) {
  for (const auto& row : oracle()["form_decode"]) {
    SCOPED_TRACE(row["input"].dump());
    EXPECT_EQ(form_decode(row["input"].get<std::string>()), pairs_of(row["pairs"]));
  }
}

TEST(UrlOracle, FormEncodingMatchesTheReference) {
  for (const auto& row : oracle()["form_encode"]) {
    SCOPED_TRACE(row["pairs"].dump());
    FormPairs pairs = pairs_of(row["pairs"]);
    EXPECT_EQ(form_encode(pairs), row["output"]);
    EXPECT_EQ(form_decode(form_encode(pairs)), pairs);
  }
}

TEST(UrlOracle, SettingTheQueryMatchesTheReference) {
  for (const auto& row : oracle()["set_query"]) {
    SCOPED_TRACE(row.dump());
    auto url = parse(row["url"].get<std::string>());
    ASSERT_TRUE(url.ok());
    if (row["query"].is_null()) {
      url->set_query(std::nullopt);
    } else {
      url->set_query(row["query"].get<std::string>());
    }
    EXPECT_EQ(url->href(), row["href"]);
  }
  for (const auto& row : oracle()["set_query_pairs"]) {
    SCOPED_TRACE(row.dump());
    auto url = parse(row["url"].get<std::string>());
    ASSERT_TRUE(url.ok());
    url->set_query_pairs(pairs_of(row["pairs"]));
    EXPECT_EQ(url->href(), row["href"]);
  }
}

// Node 20's URL answers these differently; it predates the current rules.
TEST(UrlStandard, CasesWhereTheReferenceIsOutdated) {
  // A Punycode label must decode to something that is not plain ASCII.
  for (const char* input : {"http://xn--ab-/", "http://xn--zz-/", "http://xn--xn--a-/"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse(input).error(), kInvalidHost);
  }
  // The Bidi rule: a label that starts left-to-right may not hold right-to-left letters.
  EXPECT_EQ(parse("http://a\xD7\x90.com/").error(), kInvalidHost);
  EXPECT_EQ(parse("http://\xD7\x90.com/").value().hostname(), "xn--4db.com");
  // ".." above the root leaves the root segment.
  auto url = parse("kestro:/..");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "kestro:/");
  EXPECT_EQ(url->path(), "/");
}

TEST(Url, FailuresNameTheirKindWithoutQuotingTheInput) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"no scheme here", kInvalidUrl},
      {"https://secret@/", kInvalidUrl},
      {"https://user:secret@exa mple.com/", kInvalidHost},
      {"https://user:secret@xn--a/", kInvalidHost},
      {"https://user:secret@1.2.3.256/", kInvalidIpv4},
      {"https://user:secret@[::1/", kInvalidIpv6},
      {"https://user:secret@example.com:65536/", kInvalidPort},
      {"https://user:secret@example.com:12ab/", kInvalidPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), c.error);
    EXPECT_EQ(url.error().find("secret"), std::string::npos);
  }
}

TEST(Url, KnownDefaultPortStandsInForAMissingPort) {
  struct Case {
    const char* input;
    std::optional<uint16_t> port;
    std::optional<uint16_t> port_or_default;
  };
  const Case cases[] = {
      {"http://h/", std::nullopt, 80},       {"http://h:443/", 443, 443},
      {"https://h:443/", std::nullopt, 443}, {"wss://h/", std::nullopt, 443},
      {"ftp://h/", std::nullopt, 21},        {"kestro://h/", std::nullopt, std::nullopt},
      {"kestro://h:80/", 80, 80},            {"file:///x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_or_known_default(), c.port_or_default);
  }
}

TEST(Url, HostAndPathKindsAreVisible) {
  auto opaque = parse("kestro:callback");
  ASSERT_TRUE(opaque.ok());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->is_special());

  auto empty_host = parse("kestro:///callback");
  ASSERT_TRUE(empty_host.ok());
  EXPECT_TRUE(empty_host->has_host());
  EXPECT_EQ(empty_host->hostname(), "");
  EXPECT_FALSE(empty_host->has_opaque_path());

  auto https = parse("HTTPS://h/");
  ASSERT_TRUE(https.ok());
  EXPECT_TRUE(https->is_special());
}

TEST(Url, InvalidUtf8IsReadAsReplacementCharacters) {
  auto url = parse("http://h/a\xFF" "b?\xC3#\xE2\x82");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "http://h/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
  // U+FFFD is not allowed in a domain.
  EXPECT_FALSE(parse("http://\xFF.com/").ok());
  EXPECT_EQ(parse("kestro://\xFF/").value().hostname(), "%EF%BF%BD");
}

TEST(Url, FragmentAndQueryCanBeRemoved) {
  auto url = parse("https://h/p?q#f");
  ASSERT_TRUE(url.ok());
  url->clear_fragment();
  EXPECT_EQ(url->href(), "https://h/p?q");
  EXPECT_FALSE(url->has_fragment());
  url->set_query("");
  EXPECT_EQ(url->href(), "https://h/p?");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "https://h/p");
  EXPECT_FALSE(url->has_query());

  // An opaque path that ends the URL keeps no trailing spaces.
  auto opaque = parse("sc:a #f");
  ASSERT_TRUE(opaque.ok());
  opaque->clear_fragment();
  EXPECT_EQ(opaque->href(), "sc:a");
}

TEST(Url, ParsesInternationalHostsFromManyThreads) {
  // The IDNA converter is shared by every parse.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 200; ++i) {
        auto url = parse("https://m\xC3\xBCnchen.de/");
        if (!url.ok() || url->hostname() != "xn--mnchen-3ya.de") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestro::url
