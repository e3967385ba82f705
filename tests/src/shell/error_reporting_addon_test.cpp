// The error-reporting add-on "sentry": envelopes and breadcrumbs from a page, through the
// framework's IPC on the fake desktop, into the native client.
#include "src/shell/error_reporting_addon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/ipc/grants.h"
#include "src/telemetry/recording_client.h"
#include "src/telemetry/reporting.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::telemetry::error_reporting {
namespace {

using framework::fake::FakeDesktop;
using framework::fake::FakeWindow;

// The first line of an envelope, left without a line break at its end, so each case adds "\n"
// itself and can also test an envelope that stops right here.
constexpr const char* kHeader = R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","sent_at":"2024-03-01T12:00:00.000Z"})";

// An item is a header line followed by its payload. With `length` the payload is exactly that many
// bytes and may span lines: `{"a":\n1}` is 8 bytes, line break included. Without it the payload
// runs to the next line break or the end of the text. Bytes count, not characters: the quoted é
// takes 4, one for each quote and two for the letter.
TEST(Envelope, ItemsAreReadWithAndWithoutLengths) {
  const struct {
    const char* name;
    std::string text;
    // The expected (type, payload) pairs in order. They are compared as a whole list, so a lost,
    // extra or reordered item fails the case as well.
    std::vector<std::pair<std::string, std::string>> items;
  } cases[] = {
      {"header only", std::string(kHeader), {}},
      {"header and a line break", std::string(kHeader) + "\n", {}},
      {"lengths and line breaks mixed",
       std::string(kHeader) + "\n{\"type\":\"event\",\"length\":8}\n{\"a\":\n1}\n" +
           "{\"type\":\"client_report\"}\n{\"b\":2}\n{\"type\":\"event\",\"length\":7}\n{\"c\":3}",
       {{"event", "{\"a\":\n1}"}, {"client_report", "{\"b\":2}"}, {"event", "{\"c\":3}"}}},
      {"a payload with a length needs no line break after it",
       std::string(kHeader) + "\n{\"type\":\"attachment\",\"length\":3}\nabc{\"type\":\"session\"}\n{}\n",
       {{"attachment", "abc"}, {"session", "{}"}}},
      {"an empty payload at the end", std::string(kHeader) + "\n{\"type\":\"event\",\"length\":0}",
       {{"event", ""}}},
      {"a payload without length up to the end", std::string(kHeader) + "\n{\"type\":\"event\"}\n{}",
       {{"event", "{}"}}},
      {"lengths count bytes", std::string(kHeader) + "\n{\"type\":\"event\",\"length\":4}\n\"\xC3\xA9\"\n",
       {{"event", "\"\xC3\xA9\""}}},
  };
  for (const auto& c : cases) {
    auto items = parse_envelope(c.text);
    // Fatal, because the loop below dereferences the result, which holds items only on success.
    ASSERT_TRUE(items.ok()) << c.name << ": " << items.error();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& item : *items) got.emplace_back(item.type, item.payload);
    EXPECT_EQ(got, c.items) << c.name;
  }
}

// `envelope_events` returns either all events or an error, never the good part: in the last case
// the first event `{}` is acceptable, yet the second one's level `loud` fails the whole call. The
// blank line between items is refused because the payload before it already took its own line
// break, so the empty line is read as an item header.
TEST(Envelope, MalformedEnvelopesAreRefusedWhole) {
  const std::string header(kHeader);
  const struct {
    const char* name;
    std::string text;
    // The start of the expected error, not all of it: where a parser's own words follow, they are
    // left open.
    std::string error;
  } cases[] = {
      {"empty", "", std::string(kMalformedEnvelope) + std::string(kBadEnvelopeHeader)},
      {"header not JSON", "hello\n{\"type\":\"event\"}\n{}", std::string(kMalformedEnvelope) + std::string(kBadEnvelopeHeader)},
      {"header not an object", "[1]\n", std::string(kMalformedEnvelope) + std::string(kBadEnvelopeHeader)},
      {"item header without type", header + "\n{\"length\":2}\n{}",
       std::string(kMalformedEnvelope) + std::string(kBadItemHeader) + "missing field `type`"},
      {"blank line between items", header + "\n{\"type\":\"event\"}\n{}\n\n{\"type\":\"event\"}\n{}",
       std::string(kMalformedEnvelope) + std::string(kBadItemHeader)},
      {"negative length", header + "\n{\"type\":\"event\",\"length\":-1}\n{}",
       std::string(kMalformedEnvelope) + std::string(kBadItemHeader)},
      {"length past the end", header + "\n{\"type\":\"event\",\"length\":3}\n{}",
       std::string(kMalformedEnvelope) + std::string(kShortItem)},
      {"event not JSON", header + "\n{\"type\":\"event\"}\n{\"message\":", std::string(kMalformedEnvelope) + std::string(kBadEvent)},
      {"event of the wrong shape", header + "\n{\"type\":\"event\"}\n{}\n{\"type\":\"event\"}\n{\"level\":\"loud\"}",
       std::string(kMalformedEnvelope) + std::string(kBadEvent) + "EVENT_MEMBER_INVALID:level"},
  };
  for (const auto& c : cases) {
    auto events = envelope_events(c.text);
    ASSERT_FALSE(events.ok()) << c.name;
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(events.error().rfind(c.error, 0), 0u) << c.name << ": " << events.error();
  }
}

TEST(PageBreadcrumb, ReadsTheProtocolForm) {
  // Each member has a value other than the defaults the minimal record below falls back to, so a
  // member dropped in reading or writing shows up in the comparison.
  const json::Value full = json::Value::parse(R"({"timestamp":1700000000.25,"type":"http","category":"fetch",
      "message":"GET /x","data":{"status_code":200},"level":"warning"})");
  auto read = breadcrumb_from_json(full);
  ASSERT_TRUE(read.ok()) << read.error();
  // Seconds with a fraction become milliseconds: 1700000000.25 s is 1,700,000,000,250 ms. A
  // quarter is exact in binary, so no rounding blurs the check.
  EXPECT_EQ(read->timestamp, time::WallTime(std::chrono::milliseconds(1'700'000'000'250)));
  json::Value written = to_json(*read);
  json::Value expected = full;
  // The time is already checked above as a value. It is taken out of both sides so that the form
  // `to_json` writes it in is not pinned here.
  written.erase("timestamp");
  expected.erase("timestamp");
  EXPECT_EQ(written, expected);

  // The other accepted time form, a date-time string: 22:13:20.5 at offset zero is
  // 1,700,000,000,500 ms. The record also shows the fallbacks: no `type` gives `default`, the
  // level `log` is read as info, and a null `data` counts as empty.
  auto minimal = breadcrumb_from_json(json::Value::parse(
      R"({"timestamp":"2023-11-14T22:13:20.5+00:00","category":"console","message":"hi","level":"log","data":null})"));
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(minimal->timestamp, time::WallTime(std::chrono::milliseconds(1'700'000'000'500)));
  EXPECT_EQ(minimal->type, "default");
  EXPECT_EQ(minimal->level, Level::info);
  EXPECT_TRUE(minimal->data.empty());

  // Only `timestamp` is shown to be required. 1e300 is a valid JSON number but far outside what a
  // millisecond count can hold, so it must be refused before any conversion to an integer.
  const struct {
    const char* record;
    const char* error;
  } refused[] = {
      {R"({"category":"x"})", "missing field `timestamp`"},
      {R"({"timestamp":"yesterday"})", "timestamp: invalid RFC 3339 date-time"},
      {R"({"timestamp":1e300})", "timestamp: invalid value"},
      {R"({"timestamp":1,"level":"loud"})", "level: invalid value"},
      {R"({"timestamp":1,"data":[1]})", "data: invalid type"},
  };
  for (const auto& c : refused) {
    auto result = breadcrumb_from_json(json::Value::parse(c.record));
    ASSERT_FALSE(result.ok()) << c.record;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.record << ": " << result.error();
  }
}

// A page in window "main" that holds the add-on's two grants.
class SentryAddOn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto grants = std::make_shared<framework::GrantTable>();
    for (const char* command : {"envelope", "breadcrumb"}) {
      // The permission is per command and window label, under the full name
      // `plugin:sentry|envelope` or `plugin:sentry|breadcrumb` that the tests call.
      grants->grant(std::string("plugin:sentry|") + command, {{"main"}, std::nullopt});
    }
    framework::AppConfig config;
    config.product_name = "Kestro";
    config.identifier = "app.kestro.test";
    config.authority = grants;
    auto built = framework::AppBuilder(config)
                     .backend(framework::fake::make_fake_backend(desktop))
                     .plugin(plugin(client))
                     .build();
    // A fatal failure in `SetUp` keeps the test body from running, so no test uses an app that was
    // not built.
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    framework::WindowConfig main;
    // The label must equal the one in the grants above and the one `call` looks up.
    main.label = "main";
    ASSERT_TRUE(app->create_window(main).ok());
  }

  // The first pump lets queued work run while the app still exists; the second runs what its
  // destruction may have queued. `reset` does nothing if `SetUp` failed before the app was set.
  void TearDown() override {
    framework::fake::pump();
    app.reset();
    framework::fake::pump();
  }

  // Sends one command as the page would and returns its status and parsed reply, or status 0 with
  // null when the page has received no response at all. Responses accumulate over a test, so the
  // last one is read.
  std::pair<int, json::Value> call(std::string_view command, const json::Value& args) {
    FakeWindow* page = desktop->window("main");
    page->send_ipc(FakeWindow::call(command, args));
    framework::fake::pump();
    const auto responses = page->responses();
    if (responses.empty()) return {0, nullptr};
    return {responses.back().status, json::Value::parse(responses.back().body)};
  }

  // Shared with the plugin, so the tests read here what the add-on passed on.
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<framework::App> app;
};

TEST_F(SentryAddOn, EventsOfAnEnvelopeArriveScrubbedAndOtherItemsAreIgnored) {
  // Carries three things to scrub: a bearer credential in the message, a `token` member and a home
  // folder path. The tag and the platform must come through unchanged.
  const std::string event =
      R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","level":"error","platform":"javascript",)"
      R"("message":"fetch failed: Authorization: Bearer abc.def-ghi","tags":{"window":"main"},)"
      R"("extra":{"token":"s3cr3t","where":"/home/alice/project"}})";
  // Four items, with a length on one event and none on the other, so both ways of finding a
  // payload's end are used in one envelope.
  const std::string envelope = std::string(kHeader) + "\n{\"type\":\"session\"}\n{\"status\":\"ok\"}\n" +
                               "{\"type\":\"event\",\"length\":" + std::to_string(event.size()) + "}\n" + event +
                               "\n{\"type\":\"event\"}\n{\"message\":\"second\",\"level\":\"warning\"}\n" +
                               "{\"type\":\"client_report\"}\n{\"discarded_events\":[]}\n";
  EXPECT_EQ(call("plugin:sentry|envelope", {{"envelope", envelope}}), (std::pair<int, json::Value>{200, nullptr}));

  const auto events = client->events();
  // The session and the client report leave no trace, and their presence does not fail the call.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "fetch failed: Authorization: [Filtered]");
  EXPECT_EQ(events[0].event.tags, (json::Value{{"window", "main"}}));
  EXPECT_EQ(events[0].event.other["extra"], (json::Value{{"token", "[Filtered]"}, {"where", "~/project"}}));
  // Members such as `platform` and `extra` are kept in `other`, so they are not lost on the way to
  // the client.
  EXPECT_EQ(events[0].event.other["platform"], "javascript");
  EXPECT_EQ(events[1].message, "second");
  EXPECT_EQ(events[1].level, Level::warning);
}

TEST_F(SentryAddOn, AMalformedEnvelopeOrBadArgumentsAreRefusedAndNothingIsSent) {
  // The cases fail at different stages: the first has a text argument whose content is bad, with
  // 99 bytes announced and 2 left; the other two never supply a text to parse.
  const struct {
    json::Value args;
    std::string error;
  } cases[] = {
      {{{"envelope", std::string(kHeader) + "\n{\"type\":\"event\",\"length\":99}\n{}"}},
       std::string(kMalformedEnvelope) + std::string(kShortItem)},
      {json::Value::object(), "invalid args `envelope` for command `plugin:sentry|envelope`: missing required key"},
      {{{"envelope", 5}}, "invalid args `envelope` for command `plugin:sentry|envelope`: invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    const auto [status, reply] = call("plugin:sentry|envelope", c.args);
    EXPECT_EQ(status, 400) << c.args;
    ASSERT_TRUE(reply.is_string()) << reply;
    EXPECT_EQ(reply.get<std::string>().rfind(c.error, 0), 0u) << reply;
  }
  // Checked once after the loop, as an event from any of the cases would still be there.
  EXPECT_TRUE(client->events().empty());
}

TEST_F(SentryAddOn, APageBreadcrumbJoinsTheNativeTrailScrubbed) {
  const auto [status, reply] =
      call("plugin:sentry|breadcrumb",
           {{"breadcrumb",
             {{"timestamp", 1700000000.5}, {"category", "console"}, {"level", "log"},
              {"message", "opened /home/alice/project"}, {"data", {{"token", "s3cr3t"}, {"arguments", {"x"}}}}}}});
  EXPECT_EQ(status, 200) << reply;

  // The ring is read without going through the fixture's client and may hold entries from earlier
  // tests, so only its last entry is checked, not its size.
  const std::vector<Breadcrumb> ring = breadcrumbs();
  ASSERT_FALSE(ring.empty());
  const Breadcrumb& last = ring.back();
  EXPECT_EQ(last.category, "console");
  EXPECT_EQ(last.message, "opened ~/project");
  // Scrubbing goes by key here: the value under `token` is replaced, while `arguments` keeps its
  // one-element array.
  EXPECT_EQ(last.data, (json::Value{{"token", "[Filtered]"}, {"arguments", {"x"}}}));
  EXPECT_EQ(last.level, Level::info);
  EXPECT_EQ(last.timestamp, time::WallTime(std::chrono::milliseconds(1'700'000'000'500)));
  // The same trail the client attaches to events.
  ASSERT_EQ(client->breadcrumbs().size(), 1u);
  EXPECT_EQ(to_json(client->breadcrumbs()[0]), to_json(last));

  // The reader's own error arrives wrapped in the framework's message for a bad argument, which
  // names the argument and the command.
  const auto [bad_status, bad_reply] = call("plugin:sentry|breadcrumb", {{"breadcrumb", {{"category", "x"}}}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad_reply,
            "invalid args `breadcrumb` for command `plugin:sentry|breadcrumb`: missing field `timestamp`");
  EXPECT_EQ(client->breadcrumbs().size(), 1u);
}

TEST_F(SentryAddOn, ValuesAsDeepAsTheReaderTakesGoThroughAndDeeperOnesAreRefused) {
  // `levels` arrays, one inside the other.
  auto nested = [](std::size_t levels) {
    // The innermost empty array is level one, so the loop starts at 1 and adds `levels - 1` around
    // it.
    json::Value value = json::Value::array();
    for (std::size_t i = 1; i < levels; ++i) value = json::Value::array({std::move(value)});
    return value;
  };
  // The arguments, the breadcrumb and its data are three levels: 125 arrays reach the limit of 128.
  auto breadcrumb = [&](std::size_t levels) {
    return json::Value{{"breadcrumb", {{"timestamp", 1}, {"message", "m"}, {"data", {{"deep", nested(levels)}}}}}};
  };
  EXPECT_EQ(call("plugin:sentry|breadcrumb", breadcrumb(125)).first, 200);
  ASSERT_EQ(client->breadcrumbs().size(), 1u);
  // Compares the whole nesting, to show that the value is neither cut nor flattened on its way.
  EXPECT_EQ(client->breadcrumbs()[0].data, (json::Value{{"deep", nested(125)}}));
  // One array more makes 129 levels. The refusal speaks of a malformed call, not of a bad
  // `breadcrumb` argument: the arguments already fail as JSON.
  EXPECT_EQ(call("plugin:sentry|breadcrumb", breadcrumb(126)),
            (std::pair<int, json::Value>{400, "malformed IPC call: invalid JSON arguments for plugin:sentry|breadcrumb"}));
  EXPECT_EQ(client->breadcrumbs().size(), 1u);

  // An event inside an envelope is a text argument, read with the same limit: the event and its
  // "extra" are two levels.
  auto envelope = [](std::size_t levels) {
    // Writes the brackets as text, since the event travels as a string and its depth does not
    // count towards that of the IPC arguments.
    const std::string event = R"({"message":"deep","extra":{"deep":)" + std::string(levels, '[') +
                              std::string(levels, ']') + "}}";
    return json::Value{{"envelope", std::string(kHeader) + "\n{\"type\":\"event\"}\n" + event + "\n"}};
  };
  // Two levels plus 126 arrays make 128, the last depth accepted; 127 arrays below make 129.
  EXPECT_EQ(call("plugin:sentry|envelope", envelope(126)).first, 200);
  ASSERT_EQ(client->events().size(), 1u);
  EXPECT_EQ(client->events()[0].event.other["extra"], (json::Value{{"deep", nested(126)}}));
  const auto [status, reply] = call("plugin:sentry|envelope", envelope(127));
  EXPECT_EQ(status, 400);
  // Here the arguments themselves are readable, so the refusal comes from reading the event and
  // carries the envelope's error.
  EXPECT_EQ(reply.get<std::string>().rfind(std::string(kMalformedEnvelope) + std::string(kBadEvent), 0), 0u) << reply;
  EXPECT_EQ(client->events().size(), 1u);
}

}  // namespace
}  // namespace kestro::telemetry::error_reporting
