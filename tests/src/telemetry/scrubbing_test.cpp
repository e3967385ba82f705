#include "src/telemetry/scrubbing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestro::telemetry {
namespace {

TEST(SensitiveKey, MatchesTheSixteenNamesWholeAndIgnoringAsciiCase) {
  for (const char* name :
       {"text", "body", "token", "email", "cookie", "secret", "apikey", "prompt", "answer",
        "api_key", "content", "password", "transcript", "access_token", "authorization",
        "refresh_token", "Authorization", "apiKey", "EMAIL", "Refresh_Token"}) {
    EXPECT_TRUE(sensitive_key(name)) << name;
  }
  for (const char* name : {"x-api-key", "tokens", "userEmail", "api-key", "", "texts", "bodyText",
                           "cookies", "K\xC3\xA9y"}) {
    EXPECT_FALSE(sensitive_key(name)) << name;
  }
}

struct TextCase {
  const char* input;
  const char* expected;
};

void expect_scrubbed(const Scrubber& scrubber, const TextCase& c) {
  EXPECT_EQ(scrubber.scrub_text(c.input), c.expected) << "input: " << c.input;
}

TEST(ScrubText, ReplacesSecrets) {
  const Scrubber scrubber(std::nullopt);
  const TextCase cases[] = {
      {"Authorization: Bearer abc.def-ghi rest", "Authorization: [Filtered] rest"},
      {"bearer\t  XYZ_1", "[Filtered]"},
      {"Bearer t\xC3\xB6k\xC3\xA9n", "[Filtered]"},  // Unicode word characters
      {"key sk-proj-AbC_12-x end", "key [Filtered] end"},
      {"SB_SECRET_abc-9", "[Filtered]"},
      {"(sk-live)", "([Filtered])"},
      {"task-list", "task-list"},                            // no word boundary before "sk-"
      {"r\xC3\xA9sk-123", "r\xC3\xA9sk-123"},                // nor after a Unicode letter
      {"https://x.test/cb?token=abc&x=1", "https://x.test/cb[Filtered]&x=1"},
      {"?code=123 &API_KEY=zz", "[Filtered] [Filtered]"},
      {"a?access_token=1&refresh_token=2&key=3", "a[Filtered][Filtered][Filtered]"},
      {"?tokens=abc&monkey=1", "?tokens=abc&monkey=1"},
      {"nothing to see", "nothing to see"},
      {"", ""},
  };
  for (const TextCase& c : cases) expect_scrubbed(scrubber, c);
}

TEST(ScrubText, ReplacesHomeFoldersAndPersonalFileNames) {
  // HOME with a trailing slash, as the environment may give it.
  const Scrubber scrubber(home_directory_from("/Users/alice/", nullptr));
  const TextCase cases[] = {
      {"/Users/alice/project/main.cpp", "~/project/main.cpp"},
      {"/Users/alice/Downloads/report.pdf", "~/Downloads/[Filtered]"},
      // Another user's folder: step 3 makes it "~", then step 4 blanks the file name.
      {"/Users/bob/Desktop/x.txt", "~/Desktop/[Filtered]"},
      {"see /Users/bob/x", "see ~/x"},
      {"/home/carol", "~"},
      {"/home/Jos\xC3\xA9/notes", "~/notes"},
      {"file:///home/bob/x", "file:///home/bob/x"},  // directly after "/": left alone
      {"x/home/bob/y", "x/home/bob/y"},
      {"a.b/Users/bob", "a.b/Users/bob"},
      {"/USERS/bob/x", "/USERS/bob/x"},  // the Unix form is case-sensitive
      {"C:\\Users\\Bob\\AppData", "~\\AppData"},
      {"d:/documents and settings/Bob/x", "~/x"},
      {"~/OneDrive - Acme Corp/plan.docx", "~/OneDrive - Acme Corp/[Filtered]"},
      {"~/Library/Mobile Documents/com~apple~Notes/a", "~/Library/Mobile Documents/[Filtered]"},
      {"~\\iCloud Drive\\x", "~\\iCloud Drive\\[Filtered]"},
      {"\"~/Documents/cv.pdf\": not found", "\"~/Documents/[Filtered]\": not found"},
      {"~/Documents/a.txt|~/Music/b.mp3", "~/Documents/[Filtered]|~/Music/[Filtered]"},
      {"~/Projects/a.txt", "~/Projects/a.txt"},
  };
  for (const TextCase& c : cases) expect_scrubbed(scrubber, c);
}

TEST(ScrubText, ReplacesTheHomeDirectoryAsPlainTextEverywhere) {
  // Inside a longer name too.
  expect_scrubbed(Scrubber(std::string("/Users/al")), {"/Users/alice", "~ice"});
  expect_scrubbed(Scrubber(std::string("/srv/data/al")), {"x=/srv/data/al/y", "x=~/y"});
  // A Windows home also goes in its JSON-escaped form.
  const Scrubber windows(std::string("C:\\Users\\Bob"));
  expect_scrubbed(windows, {"C:\\Users\\Bob\\x", "~\\x"});
  expect_scrubbed(windows, {"{\"p\":\"C:\\\\Users\\\\Bob\\\\x\"}", "{\"p\":\"~\\\\x\"}"});
  // Secrets go first: a key that happens to contain the home directory is still a key.
  expect_scrubbed(Scrubber(std::string("/opt/sk-abc")), {"/opt/sk-abc123", "/opt/[Filtered]"});
}

TEST(ScrubText, ReadsIllFormedUtf8WithReplacementCharacters) {
  const Scrubber scrubber(std::nullopt);
  EXPECT_EQ(scrubber.scrub_text("\xFF see /home/bob/x"), "\xEF\xBF\xBD see ~/x");
  EXPECT_EQ(scrubber.scrub_text("Bearer a\xC0"), "[Filtered]\xEF\xBF\xBD");
}

TEST(HomeDirectory, FollowsHomeThenUserProfileAndRefusesShortRoots) {
  struct Case {
    const char* home;
    const char* userprofile;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/Users/alice/", nullptr, "/Users/alice"},
      {"/Users/alice//", "C:\\Users\\Bob", "/Users/alice"},
      {"/", "C:\\Users\\Bob\\", "C:\\Users\\Bob"},
      {"/ab", nullptr, std::nullopt},
      {"/ab/", nullptr, std::nullopt},
      {"/abc", nullptr, "/abc"},
      {"C:\\", nullptr, std::nullopt},
      {"\xFF/home/x", "/home/y", "/home/y"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(home_directory_from(c.home, c.userprofile), c.expected)
        << (c.home ? c.home : "(unset)");
  }
}

TEST(Scrub, BlanksSensitiveMembersAndScrubsTextsRecursively) {
  const Scrubber scrubber(std::string("/Users/alice"));
  json::Value value = json::Value::parse(R"({
    "email": {"address": "a@b.c"},
    "note": "Bearer abc.def",
    "list": ["/home/bob/x", 3, true, null, {"Password": [1, 2]}],
    "nested": {"inner": {"access_token": 5, "path": "/Users/alice/Documents/x"}},
    "Bearer abc": 1,
    "count": 2.5
  })");
  scrubber.scrub(value);
  EXPECT_EQ(value, json::Value::parse(R"({
    "email": "[Filtered]",
    "note": "[Filtered]",
    "list": ["~/x", 3, true, null, {"Password": "[Filtered]"}],
    "nested": {"inner": {"access_token": "[Filtered]", "path": "~/Documents/[Filtered]"}},
    "Bearer abc": 1,
    "count": 2.5
  })"));
  // Member order is kept.
  EXPECT_EQ(value.begin().key(), "email");
}

}  // namespace
}  // namespace kestro::telemetry
