#include "src/telemetry/scrubbing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestro::telemetry {
namespace {

TEST(SensitiveKey, MatchesWholeNamesIgnoringAsciiCaseUnderscoresAndDashes) {
  for (const char* name :
       {"text", "body", "token", "email", "cookie", "secret", "apikey", "prompt", "answer",
        "api_key", "content", "password", "transcript", "access_token", "authorization",
        "refresh_token", "Authorization", "apiKey", "EMAIL", "Refresh_Token",
        // The same names in other spellings, and the other credentials a sign-in passes around.
        "accessToken", "refreshToken", "idToken", "id_token", "client_secret", "clientSecret",
        "privateKey", "private-key", "api-key", "Access-Token", "REFRESH_TOKEN", "e-mail",
        "_token_",
        // Session and request credentials under their usual member and header names.
        "sessionToken", "session_token", "passwd", "pwd", "PWD", "x-api-key", "X-Api-Key", "auth",
        "Auth", "credentials", "otp", "code", "cookies", "set-cookie", "Set-Cookie", "jwt",
        // The Interactions API's key header, and the address a profile names.
        "x-goog-api-key", "X-Goog-Api-Key", "emailAddress", "email_address"}) {
    EXPECT_TRUE(sensitive_key(name)) << name;
  }
  for (const char* name : {"tokens", "userEmail", "", "texts", "bodyText", "K\xC3\xA9y", "_",
                           "--", "tokenizer", "passwordless", "accessTokens", "privateKeys",
                           "clientId", "id", "key", "codec", "authority", "cookbook", "author",
                           "codes", "sessionTokens", "jwtHeader"}) {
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
  const Scrubber scrubber(home_directory_from("/Users/alice/"));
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

TEST(ScrubText, ReplacesTheHomeDirectoryWhereverItEndsAtAPathBoundary) {
  // Not inside a longer name: /Users/alice is another user's folder, for the next step.
  expect_scrubbed(Scrubber(std::string("/Users/al")), {"/Users/alice", "~"});
  expect_scrubbed(Scrubber(std::string("/srv/data/al")), {"x=/srv/data/al/y", "x=~/y"});
  expect_scrubbed(Scrubber(std::string("/srv/data/al")),
                  {"/srv/data/alice /srv/data/al-2 /srv/data/al",
                   "/srv/data/alice /srv/data/al-2 ~"});
  // A Windows home also goes in its JSON-escaped form.
  const Scrubber windows(std::string("C:\\Users\\Bob"));
  expect_scrubbed(windows, {"C:\\Users\\Bob\\x", "~\\x"});
  expect_scrubbed(windows, {"{\"p\":\"C:\\\\Users\\\\Bob\\\\x\"}", "{\"p\":\"~\\\\x\"}"});
  // Secrets go first: a key that happens to contain the home directory is still a key.
  expect_scrubbed(Scrubber(std::string("/opt/sk-abc")), {"/opt/sk-abc123", "/opt/[Filtered]"});
}

// Credentials and paths the four replacements above did not cover, and text that only looks like
// them. The home directory is /home/alice throughout.
TEST(ScrubText, ReplacesCredentialsAndLeavesLookAlikes) {
  const Scrubber scrubber(std::string("/home/alice"));
  const TextCase cases[] = {
      // Tokens in a URL fragment, as the sign-in redirect delivers them.
      {"https://app.test/auth/callback#access_token=abc.def&expires_in=3600&token_type=bearer",
       "https://app.test/auth/callback[Filtered]&expires_in=3600&token_type=bearer"},
      {"#access_token=a&refresh_token=b&id_token=c&state=s", "[Filtered][Filtered]&state=s"},
      {"kestro://auth?state=x#ID_TOKEN=zz", "kestro://auth?state=x[Filtered]"},
      // Credential query parameters.
      {"https://x.test/login?password=hunter2&next=/", "https://x.test/login[Filtered]&next=/"},
      {"?user=a&client_secret=s3cr3t", "?user=a[Filtered]"},
      {"GET /v1?APIKEY=k1#top", "GET /v1[Filtered]#top"},
      {"?apikey=k&Password=p&id_token=t", "[Filtered][Filtered][Filtered]"},
      // JSON web tokens on their own: signed, unsigned (empty signature), encrypted (five parts).
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x end", "jwt [Filtered] end"},
      {"{\"id_token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.\"}", "{\"id_token\":\"[Filtered]\"}"},
      {"eyJhbGciOiJkaXIifQ..aXY.Y3Q.dGFn", "[Filtered]"},
      // User information in a URL: scheme and host stay.
      {"clone https://alice:s3cret@git.example.com/repo.git",
       "clone https://[Filtered]@git.example.com/repo.git"},
      {"postgres://user:p@ss@db.internal:5432/app", "postgres://[Filtered]@db.internal:5432/app"},
      {"(HTTPS://ghp_token@host)", "(HTTPS://[Filtered]@host)"},
      // Basic credentials after an Authorization header name.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: [Filtered]"},
      {"proxy-authorization=basic YWxhZGRpbjpvcGVuc2VzYW1l, next",
       "proxy-authorization=[Filtered], next"},
      {"{\"Authorization\": \"Basic dXNlcjpwYXNz\"}", "{\"Authorization\": \"[Filtered]\"}"},
      // The whole base64 token after Bearer.
      {"Authorization: Bearer abc+def/ghi==", "Authorization: [Filtered]"},
      {"Bearer a~b+c/d= rest", "[Filtered] rest"},
      // The home directory only where its name ends; a longer name is another user's folder.
      {"/home/alice2/x", "~/x"},
      {"/home/alice.old/notes", "~/notes"},
      {"file:///home/alice2/x", "file:///home/alice2/x"},
      {"file:///home/alicex", "file:///home/alicex"},
      {"file:///home/alice/x and file:///home/alice.", "file://~/x and file://~."},
      {"/home/alice", "~"},
      {"\"/home/alice\": denied", "\"~\": denied"},
      // Look-alikes that stay.
      {"passwordless sign-in, tokenizer ready", "passwordless sign-in, tokenizer ready"},
      {"?passwordless=1&tokenizer=bpe&keyboard=us&codec=h264&apikeys=2",
       "?passwordless=1&tokenizer=bpe&keyboard=us&codec=h264&apikeys=2"},
      {"docs#section-password docs#password", "docs#section-password docs#password"},
      {"Basic usage: the authorization step is basic",
       "Basic usage: the authorization step is basic"},
      {"mailto:alice@example.com, see https://example.com/@alice and bob@example.com",
       "mailto:alice@example.com, see https://example.com/@alice and bob@example.com"},
      {"eyJhbGciOiJIUzI1NiJ9 and eyJa.b", "eyJhbGciOiJIUzI1NiJ9 and eyJa.b"},
      {"https://example.com/path?q=1#frag", "https://example.com/path?q=1#frag"},
      // Provider keys by their prefixes.
      {"OPENAI_API_KEY=sk-abc123", "OPENAI_API_KEY=[Filtered]"},
      {"stripe sk_live_51HxYzAbCdEf0123456789 end", "stripe [Filtered] end"},
      {"(rk_test_abcdefgh12345678)", "([Filtered])"},
      {"{\"maps\":\"AIzaSyA-1234567890abcdefghijklmnopqrstu\"}", "{\"maps\":\"[Filtered]\"}"},
      {"push with ghp_abcdefghijklmnopqrstuvwxyz0123456789.", "push with [Filtered]."},
      {"github_pat_11ABCDEFG0abcdefghijklmnop_qrstuvwxyz", "[Filtered]"},
      {"aws AKIAIOSFODNN7EXAMPLE/rest", "aws [Filtered]/rest"},
      {"groq gsk_AbCdEfGh0123456789IjKlMnOpQrStUvWxYz0123456789AbCd.", "groq [Filtered]."},
      // Signed URLs and the dashed spelling of the token parameter.
      {"https://blob.test/f?sv=2022&sig=AbC%2Bd%3D&se=1", "https://blob.test/f?sv=2022[Filtered]&se=1"},
      {"https://x.test/cb?access-token=abc&x=1", "https://x.test/cb[Filtered]&x=1"},
      // Prefixes in prose, inside longer names, or with too little after them.
      {"AKIA, ghp_x, gsk_x and sk_live_short are prefixes", "AKIA, ghp_x, gsk_x and sk_live_short are prefixes"},
      {"task_sk_live_abcdefgh1234 my-ghp_abcdefghijklmnopqrstuvwxyz",
       "task_sk_live_abcdefgh1234 my-ghp_abcdefghijklmnopqrstuvwxyz"},
      {"aiza AIzaShort akiaiosfodnn7example", "aiza AIzaShort akiaiosfodnn7example"},
      {"?signal=1&sigma=2&design=3&codec=h264", "?signal=1&sigma=2&design=3&codec=h264"},
  };
  for (const TextCase& c : cases) expect_scrubbed(scrubber, c);
}

// Every report goes through these patterns, so their work must grow linearly with the text. Each
// input below is a long run that a pattern could try again from each of its positions, scanning
// to the end every time; done that way, a few megabytes take hours, and the test would not end
// rather than fail. Done in one pass, each takes a fraction of a second.
TEST(ScrubText, HandlesLongHostileTextInOnePass) {
  const Scrubber scrubber(std::string("/home/alice"));
  auto fill = [](std::string_view unit) {
    std::string out;
    while (out.size() < (std::size_t{4} << 20)) out += unit;
    return out;
  };
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // Each ends with what the pattern needs somewhere, so that it is not refused at a glance.
      // Scheme characters before a "://" without user information, and user information
      // without "@".
      {fill("a.") + ":// @", fill("a.") + ":// @"},
      {"https://" + fill("x:") + " @", "https://" + fill("x:") + " @"},
      {fill("a://b") + " @", fill("a://b") + " @"},
      // Header names without a Basic credential; a token start with one segment, and with many.
      {fill("Authorization: ") + "basic!", fill("Authorization: ") + "basic!"},
      {fill("eyJa-") + ". .", fill("eyJa-") + ". ."},
      {fill("eyJa."), "[Filtered]"},
      // Parameter names without values; the home directory's name that ends only at the end.
      {fill("#password="), fill("#password=")},
      {"/home/" + fill("alice"), "~"},
      // Provider key prefixes with too little after them, and one key run on to the end.
      {fill("ghp_a AIza- AKIA0 sk_live_ "), fill("ghp_a AIza- AKIA0 sk_live_ ")},
      {fill("AKIA"), "[Filtered]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrubber.scrub_text(c.input), c.expected) << c.input.substr(0, 40);
  }
}

TEST(ScrubText, ReadsIllFormedUtf8WithReplacementCharacters) {
  const Scrubber scrubber(std::nullopt);
  EXPECT_EQ(scrubber.scrub_text("\xFF see /home/bob/x"), "\xEF\xBF\xBD see ~/x");
  EXPECT_EQ(scrubber.scrub_text("Bearer a\xC0"), "[Filtered]\xEF\xBF\xBD");
}

TEST(HomeDirectory, FollowsHomeAndRefusesShortRoots) {
  struct Case {
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/Users/alice/", "/Users/alice"},
      {"/Users/alice//", "/Users/alice"},
      {"/", std::nullopt},
      {"/ab", std::nullopt},
      {"/ab/", std::nullopt},
      {"/abc", "/abc"},
      {"C:\\", std::nullopt},
      {"\xFF/home/x", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(home_directory_from(c.home), c.expected)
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

// A member named code is an error code in the reports of the crash reporter's connection and of a
// failed sign-in, and a credential where a sign-in passes one on (the e-mail code, the callback's
// authorization code): the first are kept, the second filtered.
TEST(Scrub, KeepsStructuredErrorCodesAndFiltersCredentialCodes) {
  const Scrubber scrubber(std::string("/home/alice"));
  struct Case {
    const char* data;
    const char* expected;
  };
  const Case cases[] = {
      // A failed sign-in, and the refusals of the crash reporter's socket.
      {R"({"code":"LOGIN_ATTEMPT_EXPIRED"})", R"({"code":"LOGIN_ATTEMPT_EXPIRED"})"},
      {R"({"code":"AUTH_UNAVAILABLE"})", R"({"code":"AUTH_UNAVAILABLE"})"},
      {R"({"refusals":[{"code":"os error 111","count":3,"firstAfterMs":0},{"code":"UnexpectedEof","count":1,"firstAfterMs":40}]})",
       R"({"refusals":[{"code":"os error 111","count":3,"firstAfterMs":0},{"code":"UnexpectedEof","count":1,"firstAfterMs":40}]})"},
      {R"({"Code":"os error 2"})", R"({"Code":"os error 2"})"},
      // The e-mail code and the callback's authorization code, in any form.
      {R"({"email":"ada@example.com","code":"123456"})", R"({"email":"[Filtered]","code":"[Filtered]"})"},
      {R"({"code":123456})", R"({"code":"[Filtered]"})"},
      {R"({"code":"0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de"})", R"({"code":"[Filtered]"})"},
      {R"({"code":"4/0AbCdEf-ghIJ_kl"})", R"({"code":"[Filtered]"})"},
      {R"({"code":"x7Kq9ZpL2"})", R"({"code":"[Filtered]"})"},
      {R"({"code":"AUTH FAILED"})", R"({"code":"[Filtered]"})"},
      {R"({"code":"os error 111 and more"})", R"({"code":"[Filtered]"})"},
      {R"({"code":{"value":"LOGIN_CANCELLED"}})", R"({"code":"[Filtered]"})"},
      {R"({"code":null})", R"({"code":"[Filtered]"})"},
      // In text, the callback's parameter goes whatever its name's neighbours.
      {R"({"url":"http://127.0.0.1:53682/callback?code=0b6c41a6&state=s"})",
       R"({"url":"http://127.0.0.1:53682/callback[Filtered]&state=s"})"},
  };
  for (const Case& c : cases) {
    json::Value value = json::Value::parse(c.data);
    scrubber.scrub(value);
    EXPECT_EQ(json::write_compact(value), c.expected) << c.data;
  }
}

}  // namespace
}  // namespace kestro::telemetry
