// Origin rules, navigation decisions and the grant table's window patterns.
#include "framework/ipc/origin.h"

#include <gtest/gtest.h>

#include "framework/ipc/grants.h"

namespace kestro::framework {
namespace {


// Feeds literal inputs to the URL, navigation, glob and command-name functions and compares the
// answers with expected values held mostly in tables. The table loops stream the input into the
// failure message, so a failing row can be told from its neighbours. The tests share no state: the
// one that needs a grant table builds its own and fills it before asking it anything.
TEST(Origin, IsSchemeAndAuthorityInLowerCase) {
  // The user part is dropped and the port is kept. Inputs without both a scheme and an authority
  // give the string "null", not an empty one. A blob URL also gives "null", although it has a kapp
  // address inside it.
  const std::pair<const char*, const char*> cases[] = {
      {"kapp://localhost/index.html?view=settings", "kapp://localhost"},
      {"KAPP://LocalHost", "kapp://localhost"},
      {"kapp://localhost.evil.com/x", "kapp://localhost.evil.com"},
      {"kapp://user@localhost/x", "kapp://localhost"},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
      {"about:blank", "null"},
      {"data:text/html,<p>", "null"},
      {"blob:kapp://localhost/1", "null"},
      {"", "null"},
      {"://x", "null"},
      {"not a url", "null"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

// Page and header are judged separately and both must pass. An absent header is refused just like
// the literal "null", and a matching header does not help a page on another host. The second row
// shows that letter case in the header's scheme does not matter.
TEST(Origin, CommandsNeedAnAppPageAndTheAppOriginHeader) {
  struct Case {
    const char* page;
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {"kapp://localhost/index.html", "kapp://localhost", true},
      {"kapp://localhost/index.html?view=about", "KAPP://localhost", true},
      {"kapp://localhost/index.html", std::nullopt, false},
      {"kapp://localhost/index.html", "null", false},
      {"kapp://localhost/index.html", "kapp://localhost.evil", false},
      {"https://example.com/", "kapp://localhost", false},
      {"about:blank", "kapp://localhost", false},
      {"kapp://localhostx/", "kapp://localhost", false},
  };
  for (const Case& c : cases) {
    // The "(none)" text keeps the row without a header distinguishable from the row whose header
    // is the word "null".
    EXPECT_EQ(may_call_commands(c.page, c.origin), c.allowed) << c.page << " " << c.origin.value_or("(none)");
  }
}

TEST(Origin, FramesMayOnlyShowTheAppOrInertDocuments) {
  const std::pair<const char*, Navigation> cases[] = {
      {"kapp://localhost/index.html", Navigation::kAllow},
      {"kapp://localhost/", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      {"about:srcdoc", Navigation::kAllow},
      {"http://127.0.0.1:8000/", Navigation::kRefuse},
      {"https://kestro.app/", Navigation::kRefuse},
      {"file:///etc/passwd", Navigation::kRefuse},
      {"data:text/html,<script>1</script>", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"ipc://localhost/echo", Navigation::kRefuse},
  };
  for (const auto& [url, decision] : cases) EXPECT_EQ(decide_navigation(url), decision) << url;
}

// A bare origin has the path "/", while another scheme gives no path at all, even with the same
// host and file. In the other direction, app_url adds the leading slash only where it is missing
// and keeps the query.
TEST(Origin, AppPathsDropQueryAndFragment) {
  EXPECT_EQ(app_path("kapp://localhost/index.html?view=settings#x"), "/index.html");
  EXPECT_EQ(app_path("kapp://localhost"), "/");
  EXPECT_EQ(app_path("https://localhost/index.html"), std::nullopt);
  EXPECT_EQ(app_url("index.html?view=about"), "kapp://localhost/index.html?view=about");
  EXPECT_EQ(app_url("/assets/a.js"), "kapp://localhost/assets/a.js");
}

// A star may take no characters, and a question mark takes exactly one. For "a*b*c" on "aXbYbZc"
// the stars can take "X" and "YbZ", leaving the final c for the end. On "aXbYc d" the text after
// the c is left over, so the match fails.
TEST(Grants, WindowPatternsAreWholeLabelGlobs) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},       {"main", "main2", false},   {"main", "mai", false},
      {"*", "anything", true},      {"*", "", true},            {"set*", "settings", true},
      {"set*s", "settings", true},  {"set?", "sets", true},     {"set?", "settings", false},
      {"a*b*c", "aXbYbZc", true},   {"a*b*c", "aXbYc d", false}, {"", "", true},
  };
  for (const auto& [pattern, label, match] : cases) EXPECT_EQ(glob_match(pattern, label), match) << pattern << " " << label;
}

TEST(Grants, AWindowNeedsAMatchingEntryAndGetsThatEntrysScope) {
  GrantTable table;
  // The same command is granted twice, and the second grant adds an entry without taking the first
  // away: "settings" is listed only here and is still found below.
  table.grant("plugin:window|is_resizable", {{"about", "main", "settings"}, std::nullopt});
  table.grant("plugin:window|is_resizable", {{"main"}, 7});
  table.grant("plugin:window|set_resizable", {{"main"}, std::nullopt});
  table.add_scope(7, {{json::Value{{"url", "x"}}}, {}});

  EXPECT_NE(table.find_grant("settings", "plugin:window|is_resizable"), nullptr);
  // The three null results have different causes: a window not listed for this command, a window
  // listed nowhere, and a command never granted.
  EXPECT_EQ(table.find_grant("settings", "plugin:window|set_resizable"), nullptr);
  EXPECT_EQ(table.find_grant("prompter", "plugin:window|is_resizable"), nullptr);
  EXPECT_EQ(table.find_grant("main", "plugin:window|set_title"), nullptr);
  ASSERT_NE(table.find_grant("main", "plugin:window|set_resizable"), nullptr);
  // Scope 7 was added above and 8 was not, so an unknown id gives a null pointer.
  ASSERT_NE(table.scope(7), nullptr);
  EXPECT_EQ(table.scope(8), nullptr);

  EXPECT_EQ(parse_plugin_command("plugin:event|listen")->plugin, "event");
  EXPECT_EQ(parse_plugin_command("plugin:event|listen")->command, "listen");
  // In order: no prefix, an empty plugin, an empty command, no bar, and a capital P. Unlike a URL
  // scheme, the prefix is compared with its letter case.
  for (const char* name : {"load_settings_state", "plugin:|x", "plugin:x|", "plugin:x", "Plugin:x|y"}) {
    EXPECT_FALSE(parse_plugin_command(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace kestro::framework
