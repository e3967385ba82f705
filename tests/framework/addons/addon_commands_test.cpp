// The add-ons inside an application (fake windows, fake system sides): what pages reach through
// the framework commands, and how second launches and deep links meet the listener.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "framework/addons/deep_link.h"
#include "framework/addons/errors.h"
#include "framework/addons/global_shortcut.h"
#include "framework/addons/opener.h"
#include "framework/addons/os_info.h"
#include "framework/app.h"
#include "tests/framework/addons/fake_addons.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::framework {
namespace {

using fake::FakeDesktop;
using fake::FakeWindow;
using global_shortcut::ShortcutState;

class AddOns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto grants = std::make_shared<GrantTable>();
    for (const char* command : {"register", "unregister", "unregister_all", "is_registered"}) {
      grants->grant(std::string("plugin:global-shortcut|") + command, {{"main"}, std::nullopt});
    }
    grants->grant("plugin:opener|open_url", {{"main", "settings"}, 1});
    grants->grant("plugin:os|locale", {{"main", "settings"}, std::nullopt});
    grants->add_scope(1, {{json::Value{{"url", "https://kestro.app"}}}, {}});

    AppConfig config;
    config.product_name = "Kestro";
    config.identifier = "app.kestro.test";
    config.authority = grants;
    os::SystemInfo system{"ru-RU", "linux", "x86_64", "12"};
    // The allow-list check is the configuration's; here: the scope's URLs in any letter case,
    // answered in the listed form (the form the check normalises to).
    opener::UrlPolicy policy = [](const CommandScope* scope, std::string_view url) -> std::optional<std::string> {
      if (!scope) return std::nullopt;
      std::string folded(url);
      for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const json::Value& allowed : scope->allow) {
        if (allowed.value("url", "") == folded) return folded;
      }
      return std::nullopt;
    };
    auto instance = std::make_unique<fake::FakeSingleInstance>(
        [this](App&, std::vector<std::string> args, std::string cwd) {
          second_launches.push_back({std::move(args), std::move(cwd)});
        });
    single_instance = instance.get();
    auto built = AppBuilder(config)
                     .backend(fake::make_fake_backend(desktop))
                     .plugin(std::move(instance))
                     .plugin(std::make_unique<deep_link::Plugin>(
                         std::vector<std::string>{"kestro"},
                         std::vector<std::string>{"/usr/bin/kestro", "--hidden", "KESTRO://billing/callback",
                                                  "https://x"}))
                     .plugin(std::make_unique<global_shortcut::Plugin>(
                         std::make_unique<fake::FakeKeyGrabber>(keyboard)))
                     .plugin(std::make_unique<opener::Plugin>(policy, opener))
                     .plugin(std::make_unique<os::Plugin>(system))
                     .build();
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    for (const char* label : {"main", "settings"}) {
      WindowConfig window;
      window.label = label;
      ASSERT_TRUE(app->create_window(window).ok());
    }
  }

  void TearDown() override {
    fake::pump();
    app.reset();
    fake::pump();
  }

  // Calls a command from a window's page; the reply's status and value.
  std::pair<int, json::Value> call(const char* label, std::string_view command, const json::Value& args) {
    desktop->window(label)->send_ipc(FakeWindow::call(command, args));
    fake::pump();
    const auto responses = desktop->window(label)->responses();
    if (responses.empty()) return {0, nullptr};
    return {responses.back().status, json::Value::parse(responses.back().body)};
  }

  // The messages the page of `label` got outside replies, from `from` on.
  std::vector<json::Value> messages(const char* label, std::size_t from = 0) {
    auto all = desktop->window(label)->messages();
    return std::vector<json::Value>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                    all.end());
  }

  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<fake::FakeKeyGrabber::State> keyboard = std::make_shared<fake::FakeKeyGrabber::State>();
  std::shared_ptr<fake::RecordingOpener> opener = std::make_shared<fake::RecordingOpener>();
  std::vector<single_instance::Launch> second_launches;
  fake::FakeSingleInstance* single_instance = nullptr;
  std::shared_ptr<App> app;
};

TEST_F(AddOns, PageShortcutsReachTheirChannelUntilUnregistered) {
  const auto [status, reply] = call("main", "plugin:global-shortcut|register",
                                    {{"shortcuts", {"Alt+CommandOrControl+F"}}, {"handler", 41}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_TRUE(fake::press(*keyboard, "Control+Alt+F"));
  EXPECT_TRUE(fake::press(*keyboard, "Control+Alt+F", ShortcutState::kReleased));
  const auto pressed = messages("main");
  ASSERT_EQ(pressed.size(), 2u);
  EXPECT_EQ(pressed[0],
            (json::Value{{"kind", "channel"},
                         {"id", 41},
                         {"index", 0},
                         {"payload", {{"shortcut", "Alt+CommandOrControl+F"}, {"id", 1}, {"state", "Pressed"}}}}));
  EXPECT_EQ(pressed[1]["payload"]["state"], "Released");
  EXPECT_EQ(pressed[1]["index"], 1);

  ASSERT_EQ(call("main", "plugin:global-shortcut|unregister_all", json::Value::object()).first, 200);
  EXPECT_TRUE(keyboard->grabbed.empty());
  // The channel ends after its last message.
  EXPECT_EQ(messages("main", 2), (std::vector<json::Value>{{{"kind", "end"}, {"id", 41}, {"index", 2}}}));
  EXPECT_FALSE(fake::press(*keyboard, "Control+Alt+F"));
}

TEST_F(AddOns, TakenCombinationsAreReportedAndNothingOfTheCallStays) {
  keyboard->taken.insert(*global_shortcut::parse_accelerator("Control+Shift+K"));
  struct Case {
    const char* label;
    json::Value shortcuts;
    json::Value handler;
    std::string error_prefix;
  };
  const Case cases[] = {
      // Refused by another client: the first combination of the call is taken back.
      {"main",
       {"Alt+J", "CommandOrControl+Shift+K"},
       7,
       "HotKey already registered: CommandOrControl+Shift+K"},
      // The same combination twice, in two spellings.
      {"main", {"Alt+J", "option+j"}, 7, "HotKey already registered: option+j"},
      {"main", {"Alt+Nope"}, 7, std::string(addons::kAcceleratorUnknownToken)},
      {"main", {"Alt+J"}, {{"__kestroChannel", 7}}, "invalid args `handler`"},
      {"main", 5, 7, "invalid args `shortcuts`"},
      {"settings", {"Alt+J"}, 7, "command plugin:global-shortcut|register not allowed on window settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortcuts.dump());
    const auto [status, reply] = call(c.label, "plugin:global-shortcut|register",
                                      {{"shortcuts", c.shortcuts}, {"handler", c.handler}});
    EXPECT_EQ(status, 400);
    ASSERT_TRUE(reply.is_string());
    EXPECT_EQ(reply.get<std::string>().rfind(c.error_prefix, 0), 0u) << reply;
    EXPECT_TRUE(keyboard->grabbed.empty());
  }
}

TEST_F(AddOns, OpenerOpensOnlyWhatThePolicyAllowsInTheFormItChecked) {
  struct Case {
    const char* label;
    json::Value args;
    int status;
  };
  const Case cases[] = {
      {"main", {{"url", "https://kestro.app"}, {"with", "/bin/sh"}}, 200},
      {"settings", {{"url", "https://kestro.app"}}, 200},
      // Allowed in another form: the handler gets the checked one, never the page's text.
      {"main", {{"url", "HTTPS://Kestro.App"}}, 200},
      {"main", {{"url", "https://kestro.app/other"}}, 400},
      {"main", {{"url", "file:///etc/passwd"}}, 400},
      {"main", {{"url", 5}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.label, "plugin:opener|open_url", c.args).first, c.status);
  }
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"https://kestro.app", "https://kestro.app", "https://kestro.app"}));

  opener->fail_with("could not open https://kestro.app: no handler");
  EXPECT_EQ(call("main", "plugin:opener|open_url", {{"url", "https://kestro.app"}}).second,
            "could not open https://kestro.app: no handler");
  // Native code opens through the same handle, without the page's policy.
  opener->fail_with(std::nullopt);
  EXPECT_TRUE(app->state<opener::Opener>().open_url("mailto:someone@example.com").ok());
}

// A page's script may send any text as the address: a refusal is one short sentence that never
// repeats it (it may carry credentials, or a mebibyte), and an address past the length limit is
// refused before the policy reads it.
TEST_F(AddOns, OpenerRefusesWithoutRepeatingTheAddressAndTakesNoneOverTheLimit) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string site = "https://kestro.app/";
  const Case cases[] = {
      {"https://user:secret@kestro.app/", "not allowed to open this address"},
      {site + std::string(opener::kMaxUrlBytes - site.size(), 'a'), "not allowed to open this address"},
      {site + std::string(opener::kMaxUrlBytes - site.size() + 1, 'a'), "the address is too long to open"},
      {site + std::string(1 << 20, 'a'), "the address is too long to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.size());
    EXPECT_EQ(call("main", "plugin:opener|open_url", {{"url", c.url}}), (std::pair<int, json::Value>{400, c.error}));
  }
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(AddOns, ArgumentsOfTheWrongKindAreRefusedNamingTheKeyAndTheReason) {
  struct Case {
    const char* command;
    json::Value args;
    std::string error;
  };
  const std::string shortcuts = "invalid args `shortcuts` for command `plugin:global-shortcut|";
  const std::string handler = "invalid args `handler` for command `plugin:global-shortcut|register`: ";
  const std::string shortcut = "invalid args `shortcut` for command `plugin:global-shortcut|is_registered`: ";
  const std::string url = "invalid args `url` for command `plugin:opener|open_url`: ";
  const Case cases[] = {
      {"global-shortcut|register", json::Value::object(), shortcuts + "register`: missing required key"},
      {"global-shortcut|register", {{"shortcuts", nullptr}, {"handler", 1}}, shortcuts + "register`: missing required key"},
      {"global-shortcut|register", {{"shortcuts", {"Alt+J", 5}}, {"handler", 1}},
       shortcuts + "register`: invalid type: expected an accelerator or a list of them"},
      {"global-shortcut|register", {{"shortcuts", {{"key", "Alt+J"}}}, {"handler", 1}},
       shortcuts + "register`: invalid type: expected an accelerator or a list of them"},
      {"global-shortcut|register", {{"shortcuts", "Alt+J"}}, handler + "invalid type: expected a channel id"},
      {"global-shortcut|register", {{"shortcuts", "Alt+J"}, {"handler", -1}}, handler + "invalid type: expected a channel id"},
      {"global-shortcut|unregister", {{"shortcuts", true}}, shortcuts + "unregister`: invalid type: expected an accelerator or a list of them"},
      {"global-shortcut|is_registered", json::Value::object(), shortcut + "invalid type: expected an accelerator"},
      {"global-shortcut|is_registered", {{"shortcut", nullptr}}, shortcut + "invalid type: expected an accelerator"},
      {"opener|open_url", json::Value::object(), url + "missing required key"},
      {"opener|open_url", {{"url", nullptr}}, url + "missing required key"},
      {"opener|open_url", {{"url", {"https://kestro.app"}}}, url + "invalid type: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call("main", "plugin:" + std::string(c.command), c.args), (std::pair<int, json::Value>{400, c.error}));
  }
  EXPECT_TRUE(keyboard->grabbed.empty());
  EXPECT_TRUE(opener->opened().empty());
  // The accepted forms: one accelerator, or a list.
  EXPECT_EQ(call("main", "plugin:global-shortcut|register", {{"shortcuts", "Alt+J"}, {"handler", 1}}).first, 200);
  EXPECT_EQ(call("main", "plugin:global-shortcut|is_registered", {{"shortcut", "Alt+J"}}).second, true);
  EXPECT_EQ(call("main", "plugin:global-shortcut|unregister", {{"shortcuts", json::Value::array({"Alt+J"})}}).first, 200);
  EXPECT_TRUE(keyboard->grabbed.empty());
}

TEST_F(AddOns, PagesReadTheLocale) {
  EXPECT_EQ(call("settings", "plugin:os|locale", json::Value::object()), (std::pair<int, json::Value>{200, "ru-RU"}));
  EXPECT_EQ(app->state<os::SystemInfo>().arch, "x86_64");
}

TEST_F(AddOns, DeepLinksAtStartAndFromSecondLaunchesReachTheListener) {
  auto& links = app->state<deep_link::DeepLinks>();
  EXPECT_EQ(*links.get_current(), (std::vector<std::string>{"KESTRO://billing/callback"}));

  std::vector<std::vector<std::string>> heard;
  std::mutex mu;
  // A launch before setup attached the listener is kept for it.
  single_instance->second_launch({{"/usr/bin/kestro", "kestro://billing/callback"}, "/home"});
  single_instance->second_launch({{"/usr/bin/kestro", "--no-url"}, "/home"});
  links.on_open_url([&](std::vector<std::string> urls) {
    std::lock_guard lock(mu);
    heard.push_back(std::move(urls));
  });
  single_instance->second_launch(
      {{"/usr/bin/kestro", "kestro:x", "mailto:a@b", "kestro://auth/callback?code=1"}, "/"});
  EXPECT_EQ(second_launches.size(), 3u);
  EXPECT_EQ(second_launches[1], (single_instance::Launch{{"/usr/bin/kestro", "--no-url"}, "/home"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"kestro://billing/callback"},
                                                          {"kestro:x", "kestro://auth/callback?code=1"}}));
}

}  // namespace
}  // namespace kestro::framework
