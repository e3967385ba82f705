// The command protocol end to end over the fake window backend: how calls are read, how replies
// and channel messages reach the page, the grant check of framework commands, the origin rule
// and events.
#include "framework/ipc/ipc.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/app.h"
#include "framework/ipc/origin.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::framework {
namespace {

using fake::FakeDesktop;
using fake::FakeWindow;
using fake::make_fake_backend;
using fake::PageLogEntry;
using fake::pump;

// The version the test's application is configured with, which "plugin:app|version" answers.
constexpr const char* kConfiguredVersion = "1.2.3";

// Stands in for a plugin with a scoped command. Returning false leaves a command unhandled, which
// the page sees as "not found"; returning true means the call was taken, whether it was resolved
// or rejected.
class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle_command(std::string_view command, Invocation& call) override {
    if (command != "open_url") return false;
    const std::string url = call.args().value("url", "");
    // A call without a scope gets an empty list and so falls through to the rejection. The
    // conditional yields a vector by value, which the loop keeps alive while it runs.
    for (const json::Value& allowed : call.scope() ? call.scope()->allow : std::vector<json::Value>{}) {
      // The URL has to equal the allowed entry exactly; there is no prefix or pattern match. The
      // comma discards what resolve returns and reports the command as handled.
      if (allowed.value("url", "") == url) return call.reply().resolve(nullptr), true;
    }
    call.reply().reject("not allowed to open " + url);
    return true;
  }
};

// Builds an application with the windows "main" and "settings" for each test. A test sends a
// request through a fake window, pumps, and reads what the window's page received. The route
// method plays the application's own commands and leaves its findings in the fields below, which
// the tests check afterwards.
class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto grants = std::make_shared<GrantTable>();
    // A grant names the window labels that may run the command and, optionally, a scope id;
    // nullopt means that no scope is attached.
    grants->grant("plugin:app|version", {{"main", "settings"}, std::nullopt});
    // The close and set_title grants go to opposite windows, so each command has one window that
    // may run it and one that is refused.
    grants->grant("plugin:window|close", {{"main"}, std::nullopt});
    grants->grant("plugin:window|set_title", {{"settings"}, std::nullopt});
    for (const char* query : {"is_maximized", "is_fullscreen", "is_minimized", "scale_factor", "inner_size", "outer_position",
                              "set_resizable", "is_resizable", "start_dragging"}) {
      grants->grant(std::string("plugin:window|") + query, {{"main"}, std::nullopt});
    }
    // The 1 is the id of the scope added below, whose allow list holds a single URL. The two
    // numbers have to match for the plugin to find that list.
    grants->grant("plugin:opener|open_url", {{"main"}, 1});
    // Granted on purpose although OpenerPlugin does not handle it: the answer has to be "not
    // found" rather than "not allowed", which shows that the two outcomes are told apart.
    grants->grant("plugin:opener|reveal_item_in_dir", {{"main"}, std::nullopt});
    // The asterisk takes the place of labels, and both windows register listeners under this
    // grant. Emitting is granted by label instead.
    grants->grant("plugin:event|listen", {{"*"}, std::nullopt});
    grants->grant("plugin:event|unlisten", {{"*"}, std::nullopt});
    grants->grant("plugin:event|emit", {{"main", "settings"}, std::nullopt});
    grants->grant("plugin:event|emit_to", {{"main", "settings"}, std::nullopt});
    grants->add_scope(1, {{json::Value{{"url", "https://kestro.app"}}}, {}});

    AppConfig config;
    config.product_name = "Kestro";
    config.version = kConfiguredVersion;
    config.identifier = "app.kestro.test";
    config.authority = grants;
    // The invoke handler captures the fixture by pointer, so the application must not call it
    // after the fixture is gone. TearDown lets go of the application while the fixture's members
    // still exist.
    auto built = AppBuilder(config)
                     .backend(make_fake_backend(desktop))
                     .plugin(std::make_unique<OpenerPlugin>())
                     .invoke_handler([this](Invocation& call) { return route(call); })
                     .build();
    ASSERT_TRUE(built.ok());
    app = *built;
    for (const char* label : {"main", "settings"}) {
      WindowConfig window;
      window.label = label;
      ASSERT_TRUE(app->create_window(window).ok());
    }
  }

  // The first pump lets pending work run while the application is still held, and the second
  // handles what releasing it may have queued. A test that starts workers has to call join_workers
  // before it ends, since destroying a joinable thread terminates the process.
  void TearDown() override {
    pump();
    app.reset();
    pump();
  }

  // Returns true when it takes a call and false to have it answered as "not found". The counter
  // goes up before the name is looked at, so unknown commands count too; a count of 0 therefore
  // proves that a request was stopped before it got here.
  bool route(Invocation& call) {
    ++routed;
    const std::string& name = call.command();
    if (name == "echo") {
      json::Value reply = {{"window", call.window_label()}, {"args", call.args()}, {"callId", call.call_id()}};
      return call.reply().resolve(reply), true;
    }
    if (name == "fail_string") return call.reply().reject("AUTH_REQUIRED"), true;
    if (name == "fail_record") {
      return call.reply().reject(json::Value{{"code", "CREDITS_EXHAUSTED"}, {"rejected", true}}), true;
    }
    // The headers are asked for as X-File-Name and x-project-id, while the raw body test sends
    // x-file-name and X-Project-Id, so the lookup has to ignore case. The body is compared here in
    // full, because the reply carries just its size and the outcome.
    if (name == "upload") {
      if (!call.has_raw_body()) return call.reply().reject("expected bytes"), true;
      json::Value reply = {{"size", call.body().size()},
                           {"fileName", call.header("X-File-Name").value_or("(missing)")},
                           {"project", call.header("x-project-id").value_or("(missing)")},
                           {"same", call.body() == raw_body}};
      return call.reply().resolve(reply), true;
    }
    if (name == "count") {
      // A missing or malformed channel argument ends the call here with the channel's own error
      // text, before a thread is started.
      auto channel = call.channel("onProgress");
      if (!channel.ok()) return call.reply().reject(channel.error()), true;
      // The body runs as a task: messages and the reply come from another thread.
      workers.emplace_back([call = std::move(call), channel = *channel, this]() mutable {
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(channel.send(json::Value{{"step", i}}).ok());
        // The reply closes the channel, so the send after it has to fail. Its status is kept in
        // late_send, which a test may read only after join_workers, because the worker thread
        // writes it.
        EXPECT_TRUE(call.reply().resolve("counted"));
        late_send = channel.send("too late");
      });
      return true;
    }
    // Answers the same call twice and records both results: the first resolve has to report true
    // and the second false.
    if (name == "twice") {
      first_reply = call.reply().resolve(1);
      second_reply = call.reply().resolve(2);
      return true;
    }
    // Claims the call but never replies. The page still has to get an answer, and the framework
    // supplies kReplyDropped.
    if (name == "dropped") return true;
    return false;
  }

  // Joining comes first so that the workers have finished sending before the pump delivers their
  // messages. It also makes the fields they wrote readable from the test thread.
  void join_workers() {
    for (auto& worker : workers) worker.join();
    workers.clear();
    pump();
  }

  // The single response the window got for its last call.
  HttpResponse last_response(const char* label = "main") {
    pump();
    auto responses = desktop->window(label)->responses();
    EXPECT_FALSE(responses.empty());
    // The expectation above does not stop the function, and calling back() on an empty vector is
    // undefined, so a missing response yields a default one and the test goes on to fail on its
    // contents.
    return responses.empty() ? HttpResponse{} : responses.back();
  }

  // Bodies are JSON text, so a string reply arrives in quotes; parsing lets tests compare values
  // instead of spelling.
  json::Value reply_of(const HttpResponse& response) { return json::Value::parse(response.body); }

  // Shared with the fake backend given to the builder, which is how tests reach the windows that
  // the application creates.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<App> app;
  std::vector<std::thread> workers;
  int routed = 0;
  // The two flags start with the opposite of what the test expects, so it fails if the command
  // never ran.
  bool first_reply = false;
  bool second_reply = true;
  Status late_send;
  std::string raw_body;
};

TEST_F(Ipc, RepliesCarryTheValueOrTheErrorValueAndTheAllowOriginHeader) {
  struct Case {
    const char* command;
    json::Value args;
    int status;
    json::Value body;
  };
  // "Echo" and "echo " show that names match exactly, without folding case or trimming; the second
  // message keeps the trailing space, hence its two blanks. The two count cases separate a key
  // that is present with the wrong type, here 5, from a key that is absent.
  const Case cases[] = {
      {"echo", {{"projectId", "p1"}, {"n", 2}},
       200, {{"window", "main"}, {"args", {{"projectId", "p1"}, {"n", 2}}}, {"callId", "1"}}},
      {"fail_string", json::Value::object(), 400, "AUTH_REQUIRED"},
      {"fail_record", json::Value::object(), 400, {{"code", "CREDITS_EXHAUSTED"}, {"rejected", true}}},
      {"Echo", json::Value::object(), 400, "command Echo not found"},
      {"echo ", json::Value::object(), 400, "command echo  not found"},
      {"plugin:app|version", json::Value::object(), 200, kConfiguredVersion},
      {"count", {{"onProgress", 5}}, 400, "invalid args `onProgress` for command `count`: invalid type: expected a channel"},
      {"count", json::Value::object(), 400, "invalid args `onProgress` for command `count`: missing required key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    desktop->window("main")->send_ipc(FakeWindow::call(c.command, c.args));
    HttpResponse response = last_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(find_header(response.headers, "access-control-allow-origin"), std::string(kAppOrigin));
    EXPECT_EQ(reply_of(response), c.body);
  }
}

TEST_F(Ipc, CommandNamesArePercentDecodedFromThePath) {
  HttpRequest request = FakeWindow::call("", json::Value::object());
  // %3A is a colon and %7C a vertical bar, so the path decodes to plugin:app|version. The grant is
  // stored under the decoded name, which means decoding has to happen before the grant check.
  request.url = "ipc://localhost/plugin%3Aapp%7Cversion";
  desktop->window("main")->send_ipc(request);
  EXPECT_EQ(reply_of(last_response()), kConfiguredVersion);
}

// One defect per request: the wrong method, arguments that are an array instead of an object, JSON
// that breaks off, and an empty command name. The zero count at the end shows that none of them
// reached the handler.
TEST_F(Ipc, MalformedRequestsAreAnsweredWithoutRunningAnything) {
  HttpRequest get = FakeWindow::call("echo", json::Value::object());
  get.method = "GET";
  HttpRequest array = FakeWindow::call("echo", json::Value::object());
  array.body = "[1,2]";
  HttpRequest broken = FakeWindow::call("echo", json::Value::object());
  broken.body = "{\"a\":";
  HttpRequest nameless = FakeWindow::call("echo", json::Value::object());
  nameless.url = "ipc://localhost/";
  for (const HttpRequest& request : {get, array, broken, nameless}) {
    desktop->window("main")->send_ipc(request);
    EXPECT_EQ(last_response().status, 400);
  }
  EXPECT_EQ(routed, 0);
}

// `depth` arrays, one inside the other, as the value of `key` in an argument object.
std::string nested_arguments(std::string_view key, std::size_t depth) {
  // With key "p" and depth 2 this gives {"event":"e","p":[[]]}. The event key lets the same body
  // serve the emit command, which requires one. The text is put together by hand so that no JSON
  // writer has to cope with the nesting.
  return "{\"event\":\"e\",\"" + std::string(key) + "\":" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

TEST_F(Ipc, ArgumentBodiesGoThroughTheStrictReader) {
  // The argument object is one level: 127 arrays inside it reach the reader's limit of 128.
  struct Case {
    const char* name;
    const char* command;
    std::string body;
    int status;
    json::Value reply;
  };
  const std::string invalid = "malformed IPC call: invalid JSON arguments for ";
  // The object adds one level, so 127 arrays make 128 and pass, while 128 arrays make 129 and are
  // refused. Duplicate keys are judged per object: k twice in one object is an error, but k once
  // in each of two sibling objects is fine.
  const Case cases[] = {
      {"a key given twice", "echo", R"({"projectId":"a","projectId":"b"})", 400, invalid + "echo"},
      {"a key given twice in a nested object", "echo", R"({"p":{"k":1,"k":1}})", 400, invalid + "echo"},
      {"the same key in two objects", "echo", R"({"a":{"k":1},"b":{"k":1}})", 200,
       {{"window", "main"}, {"args", {{"a", {{"k", 1}}}, {"b", {{"k", 1}}}}}, {"callId", "1"}}},
      {"nesting at the limit", "echo", nested_arguments("p", 127), 200, nullptr},
      {"nesting one level past the limit", "echo", nested_arguments("p", 128), 400, invalid + "echo"},
      {"an event payload of 50,000 nested arrays", "plugin:event|emit", nested_arguments("payload", 50'000),
       400, invalid + "plugin:event|emit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = FakeWindow::call(c.command, json::Value::object());
    request.body = c.body;
    desktop->window("main")->send_ipc(std::move(request));
    HttpResponse response = last_response();
    EXPECT_EQ(response.status, c.status);
    // A null reply in the table means that just the status is compared; the accepted call at the
    // nesting limit uses this.
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply_of(response), c.reply);
    }
  }
  // Two echo calls are accepted, the one with the same key in two objects and the one at the
  // nesting limit. The refused ones never reach the handler.
  EXPECT_EQ(routed, 2);
  // The application is still there and answers.
  desktop->window("main")->send_ipc(FakeWindow::call("plugin:app|version", json::Value::object()));
  EXPECT_EQ(reply_of(last_response()), kConfiguredVersion);
}

TEST_F(Ipc, BodiesOverTheirCapAreRefusedUnread) {
  // Bodies of exactly `size` bytes: a JSON object padded with a string, or raw bytes.
  auto json_body = [](std::size_t size) {
    HttpRequest request = FakeWindow::call("echo", json::Value::object());
    // The fixed text around the padding is 11 characters, nine before it and two after, so the
    // body comes out at exactly `size` bytes. A size below 11 would wrap around, as the
    // subtraction is unsigned.
    request.body = "{\"text\":\"" + std::string(size - 11, 'x') + "\"}";
    return request;
  };
  auto raw_body_of = [](std::size_t size) {
    return FakeWindow::raw_call("upload", std::string(size, 'd'), {{"x-file-name", "cv.pdf"}});
  };
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    std::string refusal;  // empty for an accepted call
  };
  // Which cap applies depends on the kind of body: JSON one byte over the raw cap is still
  // accepted. The raw cap of 5308416 bytes is 5 MiB plus 65536, so a document of exactly 5 MiB
  // fits.
  const Case cases[] = {
      {"JSON arguments at the cap", json_body(kMaxJsonBodyBytes), 200, ""},
      {"JSON arguments a byte over it", json_body(kMaxJsonBodyBytes + 1), 400,
       "malformed IPC call: the body of echo is larger than 67108864 bytes"},
      {"JSON arguments over the raw cap", json_body(kMaxRawBodyBytes + 1), 200, ""},
      {"a document of 5 MiB", raw_body_of(5 * 1024 * 1024), 200, ""},
      {"a raw body at the cap", raw_body_of(kMaxRawBodyBytes), 200, ""},
      {"a raw body a byte over it", raw_body_of(kMaxRawBodyBytes + 1), 400,
       "malformed IPC call: the body of upload is larger than 5308416 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the table against body_limit before sending: a case has to be over its limit exactly
    // when it expects a refusal. A wrongly built body would otherwise test the wrong side of the
    // cap.
    ASSERT_EQ(c.request.body.size() > body_limit(c.request.headers), !c.refusal.empty());
    // The counter keeps growing across the cases, so each one is measured against its own starting
    // value.
    const int before = routed;
    desktop->window("main")->send_ipc(c.request);
    HttpResponse response = last_response();
    EXPECT_EQ(response.status, c.status);
    if (!c.refusal.empty()) {
      EXPECT_EQ(reply_of(response), c.refusal);
      EXPECT_EQ(routed, before);
    } else {
      EXPECT_EQ(routed, before + 1);
    }
  }
}

TEST_F(Ipc, ChannelMessagesArriveInOrderThenTheEndMarkerThenTheReply) {
  // An object with the key __kestroChannel stands for a channel in the arguments, and its number
  // comes back as the id in each message.
  desktop->window("main")->send_ipc(FakeWindow::call("count", {{"onProgress", {{"__kestroChannel", 77}}}}));
  join_workers();
  const auto& log = desktop->window("main")->page_log();
  // Three messages, the end marker and the reply. The worker's send after the reply adds no sixth
  // entry.
  ASSERT_EQ(log.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(log[i].message.has_value());
    // The index counts from 0 and the step from 1, so the first message has index 0 and step 1.
    EXPECT_EQ(*log[i].message, (json::Value{{"kind", "channel"}, {"id", 77}, {"index", i}, {"payload", {{"step", i + 1}}}}));
  }
  ASSERT_TRUE(log[3].message.has_value());
  // The end marker takes the next free index, 3, which equals the number of messages sent before
  // it. A receiver can tell from it whether messages are still outstanding.
  EXPECT_EQ(*log[3].message, (json::Value{{"kind", "end"}, {"id", 77}, {"index", 3}}));
  EXPECT_EQ(log[4].kind, PageLogEntry::Kind::kResponse);
  EXPECT_EQ(reply_of(log[4].response), "counted");
  ASSERT_FALSE(late_send.ok());
  EXPECT_EQ(late_send.error(), kChannelClosed);
}

TEST_F(Ipc, AChannelTheBodyNeverUsedIsStillEndedBeforeTheReply) {
  // The fail_string command never asks for its channel, so the framework has to find it in the
  // arguments itself in order to end it.
  desktop->window("main")->send_ipc(FakeWindow::call("fail_string", {{"onEvent", {{"__kestroChannel", 9}}}}));
  pump();
  const auto& log = desktop->window("main")->page_log();
  ASSERT_EQ(log.size(), 2u);
  // Nothing was sent on the channel, so the end marker carries index 0. It still precedes the
  // reply, even though the reply is an error.
  EXPECT_EQ(*log[0].message, (json::Value{{"kind", "end"}, {"id", 9}, {"index", 0}}));
  EXPECT_EQ(reply_of(log[1].response), "AUTH_REQUIRED");
}

TEST_F(Ipc, RawBodiesKeepEveryByteAndTheirHeaders) {
  // 768 bytes hold each byte value three times, including zero and sequences that are not valid
  // UTF-8. Treating the body as text or as a C string would change it.
  for (int i = 0; i < 3 * 256; ++i) raw_body.push_back(static_cast<char>(i & 0xff));
  // The file name is expected back still percent-encoded: header values are handed over as they
  // came, and decoding is left to the command.
  desktop->window("main")->send_ipc(FakeWindow::raw_call(
      "upload", raw_body, {{"x-file-name", "r%C3%A9sum%C3%A9%20v2.pdf"}, {"X-Project-Id", "p-1"}}));
  EXPECT_EQ(reply_of(last_response()),
            (json::Value{{"size", 768}, {"fileName", "r%C3%A9sum%C3%A9%20v2.pdf"}, {"project", "p-1"}, {"same", true}}));

  // A bytes payload has no JSON arguments: asking for one names the key and the reason.
  desktop->window("main")->send_ipc(FakeWindow::raw_call("count", "abc", {}));
  EXPECT_EQ(reply_of(last_response()),
            "invalid args `onProgress` for command `count`: expected a value for the key, found a bytes payload");
}

TEST_F(Ipc, ACallIsAnsweredExactlyOnce) {
  desktop->window("main")->send_ipc(FakeWindow::call("twice", json::Value::object()));
  desktop->window("main")->send_ipc(FakeWindow::call("dropped", json::Value::object()));
  pump();
  EXPECT_TRUE(first_reply);
  EXPECT_FALSE(second_reply);
  auto responses = desktop->window("main")->responses();
  // Two calls give two responses: the second resolve of "twice" adds none, and the call that was
  // dropped is still answered.
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(reply_of(responses[0]), 1);
  EXPECT_EQ(reply_of(responses[1]), std::string(kReplyDropped));
}

TEST_F(Ipc, FrameworkCommandsRunOnlyForGrantedWindows) {
  struct Case {
    const char* window;
    const char* command;
    json::Value args;
    int status;
    json::Value body;
  };
  // The grant check comes before the search for a handler: plugin:dialog|open has no plugin here,
  // yet it is answered "not allowed" rather than "not found". A grant is also separate from its
  // scope: main may run open_url but is refused a URL outside the list, while settings is refused
  // even the listed URL.
  const Case cases[] = {
      {"settings", "plugin:app|version", json::Value::object(), 200, kConfiguredVersion},
      {"settings", "plugin:window|close", json::Value::object(), 400, "command plugin:window|close not allowed on window settings"},
      {"main", "plugin:dialog|open", json::Value::object(), 400, "command plugin:dialog|open not allowed on window main"},
      {"main", "plugin:opener|open_url", {{"url", "https://kestro.app"}}, 200, nullptr},
      {"main", "plugin:opener|open_url", {{"url", "https://example.com"}}, 400, "not allowed to open https://example.com"},
      {"settings", "plugin:opener|open_url", {{"url", "https://kestro.app"}}, 400,
       "command plugin:opener|open_url not allowed on window settings"},
      {"main", "plugin:opener|reveal_item_in_dir", json::Value::object(), 400, "command plugin:opener|reveal_item_in_dir not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command + " " + c.args.dump());
    desktop->window(c.window)->send_ipc(FakeWindow::call(c.command, c.args));
    HttpResponse response = last_response(c.window);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(reply_of(response), c.body);
  }
  // Plugin commands do not fall through to the application's handler, not even the granted one
  // that its plugin declined.
  EXPECT_EQ(routed, 0);
}

TEST_F(Ipc, APageClosesOnlyItsOwnWindow) {
  FakeWindow* main = desktop->window("main");
  // The label argument names the other window and has to be ignored: the window that closes is the
  // one that sent the call. Afterwards the test asks the application for its windows and leaves
  // the fake window's pointer alone, since that window has just closed.
  main->send_ipc(FakeWindow::call("plugin:window|close", {{"label", "settings"}}));
  pump();
  EXPECT_EQ(app->get_window("main"), nullptr);
  ASSERT_NE(app->get_window("settings"), nullptr);
}

TEST_F(Ipc, APageTitlesOnlyItsOwnWindow) {
  desktop->window("settings")->send_ipc(FakeWindow::call("plugin:window|set_title", {{"title", "Einstellungen"}}));
  pump();
  EXPECT_EQ(last_response("settings").status, 200);
  EXPECT_EQ(app->get_window("settings")->title().value(), "Einstellungen");
  // A call without a title must not succeed, although settings holds the grant. The call from main
  // below fails earlier, for want of a grant.
  desktop->window("settings")->send_ipc(FakeWindow::call("plugin:window|set_title", json::Value::object()));
  EXPECT_NE(last_response("settings").status, 200);
  desktop->window("main")->send_ipc(FakeWindow::call("plugin:window|set_title", {{"title", "x"}}));
  EXPECT_EQ(last_response("main").status, 400);
}

TEST_F(Ipc, PagesOfOtherOriginsAndRequestsWithoutTheAppOriginAreRefused) {
  // Sets the page's address as well as sending the request, because both are checked: the first
  // two cases have a foreign page, the other three the application's page with a wrong or absent
  // Origin header.
  auto refused = [&](HttpRequest request, const std::string& page) {
    desktop->window("main")->current_url = page;
    desktop->window("main")->send_ipc(std::move(request));
    HttpResponse response = last_response();
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(reply_of(response), std::string(kOriginRefused));
  };
  refused(FakeWindow::call("echo", json::Value::object()), "https://example.com/index.html");
  // The version command is granted to main, so the 403 shows that a grant does not make up for a
  // foreign origin.
  refused(FakeWindow::call("plugin:app|version", json::Value::object()), "http://127.0.0.1:8080/");
  HttpRequest opaque = FakeWindow::call("echo", json::Value::object());
  // Relies on FakeWindow::call putting the Origin header at index 1, as do the two cases below.
  // Browsers send the text "null" for an opaque origin, and it must not pass for the application's
  // own.
  opaque.headers[1].value = "null";
  refused(opaque, "kapp://localhost/index.html");
  HttpRequest foreign = FakeWindow::call("echo", json::Value::object());
  foreign.headers[1].value = "https://kestro.app";
  refused(foreign, "kapp://localhost/index.html");
  HttpRequest no_origin = FakeWindow::call("echo", json::Value::object());
  // Removes the header altogether: an absent origin is refused just like a wrong one.
  no_origin.headers.erase(no_origin.headers.begin() + 1);
  refused(no_origin, "kapp://localhost/index.html");
  EXPECT_EQ(routed, 0);
}

TEST_F(Ipc, PreflightsAdmitTheAppOriginAndTheRequestedHeaders) {
  HttpRequest options;
  // A browser sends this request by itself before a cross-origin call with custom headers, and
  // makes the real call only if the answer admits the origin, method and headers. The answer is a
  // 204 without running the command named in the path.
  options.method = "OPTIONS";
  options.url = "ipc://localhost/upload";
  options.headers = {{"Origin", "kapp://localhost"},
                     {"Access-Control-Request-Headers", "content-type,kestro-call-id,x-file-name"}};
  desktop->window("main")->send_ipc(options);
  HttpResponse response = last_response();
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(find_header(response.headers, "Access-Control-Allow-Origin"), "kapp://localhost");
  EXPECT_EQ(find_header(response.headers, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(find_header(response.headers, "Access-Control-Allow-Headers"), "content-type,kestro-call-id,x-file-name");
  EXPECT_EQ(routed, 0);
}

// Adds what a page does with events. Listeners are registered through the real listen command, so
// the grant check and argument reading are exercised as well.
class Events : public Ipc {
 protected:
  // The page chooses the handler id and gets the same number back as the reply; it is also the
  // eventId that unlisten takes. A null target leaves the listener without a particular target.
  void listen(const char* window, const char* event, int handler, json::Value target = nullptr) {
    desktop->window(window)->send_ipc(
        FakeWindow::call("plugin:event|listen", {{"event", event}, {"handler", handler}, {"target", target}}));
    EXPECT_EQ(reply_of(last_response(window)), handler);
  }
  // The handler ids of the events each window received since the last call.
  std::vector<json::Value> received(const char* window) {
    pump();
    std::vector<json::Value> out;
    for (const json::Value& m : desktop->window(window)->messages()) {
      // Reduces each event message to event name, payload and handler ids, in that order, and
      // passes over other kinds such as channel messages.
      if (m["kind"] == "event") out.push_back({m["event"], m["payload"], m["handlers"]});
    }
    return out;
  }
};

TEST_F(Events, EmitReachesEveryListenerAndEmitToOnlyThatWindow) {
  listen("main", "settings-changed", 1);
  listen("main", "settings-changed", 2);
  listen("settings", "settings-changed", 3);
  listen("settings", "workspace-restored", 4);
  // A page can listen for events aimed at another window: main gets this one although it is
  // emitted to settings. The settings page has no listener for it and so receives nothing.
  listen("main", "settings-account-requested", 5, "settings");

  ASSERT_TRUE(app->emit("settings-changed", {{"revision", 1}}).ok());
  ASSERT_TRUE(app->emit_to("settings", "settings-account-requested").ok());
  // Emits from another thread, which is joined at once so that the event is sent before the next
  // one and before the results are read.
  std::thread([this] { EXPECT_TRUE(app->emit("workspace-restored", "dock").ok()); }).join();
  ASSERT_TRUE(app->emit_to("main", "settings-changed", 2).ok());

  // A window gets one message per event, listing its handlers together as {1, 2}, instead of one
  // message per handler. The last event is aimed at main, so handler 3 in settings does not hear
  // it despite listening for the same name.
  EXPECT_EQ(received("main"), (std::vector<json::Value>{{"settings-changed", {{"revision", 1}}, {1, 2}},
                                                        {"settings-account-requested", nullptr, {5}},
                                                        {"settings-changed", 2, {1, 2}}}));
  EXPECT_EQ(received("settings"), (std::vector<json::Value>{{"settings-changed", {{"revision", 1}}, {3}},
                                                            {"workspace-restored", "dock", {4}}}));
}

TEST_F(Events, AWindowsPageHearsItsMovesAndResizesAndReadsItsState) {
  listen("main", "kestro://window-moved", 1);
  listen("main", "kestro://window-resized", 2);
  listen("settings", "kestro://window-moved", 3);
  ASSERT_TRUE(app->get_window("main")->set_position({40, -12}).ok());
  ASSERT_TRUE(app->get_window("main")->set_size({1168, 780}).ok());
  EXPECT_EQ(received("main"), (std::vector<json::Value>{{"kestro://window-moved", {{"x", 40}, {"y", -12}}, {1}},
                                                        {"kestro://window-resized", {{"width", 1168}, {"height", 780}}, {2}}}));
  // The settings page listens for moves as well but hears nothing, because the window that moved
  // was main.
  EXPECT_TRUE(received("settings").empty());

  // Changes the fake window directly, behind the application's back, so a right answer below has
  // to come from the window itself and not from a remembered value.
  desktop->window("main")->maximized = true;
  desktop->window("main")->scale = 2;
  const std::pair<const char*, json::Value> queries[] = {
      {"is_maximized", true},  {"is_fullscreen", false}, {"is_minimized", false},
      {"scale_factor", 2.0},   {"inner_size", {{"width", 1168}, {"height", 780}}},
      {"outer_position", {{"x", 40}, {"y", -12}}},
  };
  for (const auto& [query, expected] : queries) {
    desktop->window("main")->send_ipc(FakeWindow::call(std::string("plugin:window|") + query, json::Value::object()));
    pump();
    EXPECT_EQ(reply_of(last_response("main")), expected) << query;
  }
  desktop->window("main")->send_ipc(FakeWindow::call("plugin:window|set_resizable", {{"value", false}}));
  pump();
  EXPECT_FALSE(desktop->window("main")->resizable);
  desktop->window("main")->send_ipc(FakeWindow::call("plugin:window|is_resizable", json::Value::object()));
  pump();
  EXPECT_EQ(reply_of(last_response("main")), false);
  desktop->window("main")->send_ipc(FakeWindow::call("plugin:window|start_dragging", json::Value::object()));
  pump();
  EXPECT_EQ(reply_of(last_response("main")), nullptr);
  EXPECT_EQ(desktop->window("main")->drags_started, 1);
  // The query commands are granted to main alone, so settings is refused even for its own size.
  desktop->window("settings")->send_ipc(FakeWindow::call("plugin:window|inner_size", json::Value::object()));
  pump();
  EXPECT_EQ(last_response("settings").status, 400);
}

TEST_F(Events, ArgumentsOfTheWrongKindAreRefusedNamingTheKeyAndTheReason) {
  struct Case {
    const char* command;
    json::Value args;
    std::string error;
  };
  auto refusal = [](std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `plugin:event|" + std::string(command) +
           "`: " + std::string(reason);
  };
  // A null event counts as missing, while a missing handler is reported as a wrong type. Handler
  // ids have to be whole numbers: 1.5 and the string "1" are both refused. The commands are
  // granted to main, so these errors come from reading the arguments and not from the grant check.
  const Case cases[] = {
      {"listen", {{"handler", 1}}, refusal("event", "listen", "missing required key")},
      {"listen", {{"event", nullptr}, {"handler", 1}}, refusal("event", "listen", "missing required key")},
      {"listen", {{"event", 5}, {"handler", 1}}, refusal("event", "listen", "invalid type: expected a string")},
      {"listen", {{"event", "e"}}, refusal("handler", "listen", "invalid type: expected a handler id")},
      {"listen", {{"event", "e"}, {"handler", 1.5}}, refusal("handler", "listen", "invalid type: expected a handler id")},
      {"unlisten", {{"event", "e"}, {"eventId", "1"}}, refusal("eventId", "unlisten", "invalid type: expected a handler id")},
      {"emit", {{"event", {"e"}}}, refusal("event", "emit", "invalid type: expected a string")},
      {"emit_to", {{"event", "e"}}, refusal("target", "emit_to", "missing required key")},
      {"emit_to", {{"event", "e"}, {"target", 3}}, refusal("target", "emit_to", "invalid type: expected a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    desktop->window("main")->send_ipc(FakeWindow::call("plugin:event|" + std::string(c.command), c.args));
    HttpResponse response = last_response();
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(reply_of(response), c.error);
  }
  // A target that is no label listens to every target; an event without payload carries null.
  listen("main", "settings-changed", 1, 7);
  desktop->window("main")->send_ipc(FakeWindow::call("plugin:event|emit_to", {{"event", "settings-changed"}, {"target", "main"}}));
  // The payload was left out of the call but still appears in the message, as null, so a listener
  // can rely on the field being there.
  EXPECT_EQ(received("main"), (std::vector<json::Value>{{"settings-changed", nullptr, {1}}}));
}

TEST_F(Events, ThePayloadOfTheDeepestCallReachesListenersWhole) {
  // The argument object is one level: a payload of 127 arrays, one inside the other, reaches the
  // reader's limit; the event message puts it two levels deeper still.
  json::Value payload = json::Value::array();
  // Starts from one empty array and wraps it 126 times, which gives 127 levels. Moving the value
  // into its wrapper avoids copying the whole nest at each step.
  for (int i = 1; i < 127; ++i) payload = json::Value::array({std::move(payload)});
  listen("settings", "deep", 3);
  desktop->window("main")->send_ipc(FakeWindow::call("plugin:event|emit", {{"event", "deep"}, {"payload", payload}}));
  EXPECT_EQ(reply_of(last_response()), nullptr);
  // Compares the payload in full: a depth limit applied again while writing or reading the event
  // message would cut it short or lose the event.
  EXPECT_EQ(received("settings"), (std::vector<json::Value>{{"deep", payload, {3}}}));
}

TEST_F(Events, PagesEmitUnlistenAndLoseListenersWhenTheyReload) {
  listen("main", "settings-preview-changed", 1);
  listen("settings", "settings-preview-changed", 2);
  desktop->window("settings")->send_ipc(
      FakeWindow::call("plugin:event|emit", {{"event", "settings-preview-changed"}, {"payload", {{"sourceId", "s"}}}}));
  EXPECT_EQ(received("main").size(), 1u);
  // The settings page emitted the event itself and still receives it, because the sender is not
  // left out.
  EXPECT_EQ(received("settings").size(), 1u);

  desktop->window("main")->send_ipc(
      FakeWindow::call("plugin:event|unlisten", {{"event", "settings-preview-changed"}, {"eventId", 1}}));
  // Loading a page discards the listeners of the one before it, whose handlers no longer exist.
  // Main gets rid of its listener through unlisten instead, so both ways are covered by the one
  // emit that follows.
  desktop->window("settings")->load("index.html?view=settings");
  ASSERT_TRUE(app->emit("settings-preview-changed").ok());
  // Both counts still include the event from the first emit, so staying at 1 means that the second
  // emit reached neither window.
  EXPECT_EQ(received("main").size(), 1u);
  EXPECT_EQ(received("settings").size(), 1u);
}

}  // namespace
}  // namespace kestro::framework
