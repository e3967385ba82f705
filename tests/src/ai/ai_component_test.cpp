// The AI area's stop: a model list still waiting for its vendor (on 127.0.0.1) ends with the
// component's stop, and commands after it answer that the application is closing.
#include "src/ai/ai_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "src/commands/errors.h"
#include "tests/src/ai/ai_command_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"

namespace kestro::ai {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackServer;

// Adds a real component to the fixture and a way to start a command without waiting for it, which
// the inherited `call` cannot do because it blocks until the reply.
class AiStop : public testing::AiCommandFixture {
 protected:
  AiStop() {
    component.attach(context.platform);
    // The inherited `call` builds its own table from `context`. Sharing the component's store
    // makes a key saved through `call` visible to the commands in `table`.
    context.store = component.store();
    table = component.commands();
  }

  static ModelListAccess access_to(const LoopbackServer& server) {
    ModelListAccess access;
    const std::string origin = server.origin();
    // All four entries lead to the one local server, so no vendor request leaves the machine.
    access.hosts = {origin, origin, origin, origin};
    access.http.trusted_ca_pem = test_support::test_pki().ca_pem;
    return access;
  }

  // The command `name` of the component's table, called as the page calls it.
  async::JoinHandle<app::Outcome> start(std::string_view name, const json::Value& args) {
    auto found = std::find_if(table.begin(), table.end(), [&](const app::Command& c) { return c.name == name; });
    EXPECT_NE(found, table.end()) << name;
    framework::HttpRequest request{"POST", "ipc://localhost/" + std::string(name),
                                   {{"Content-Type", "application/json"}}, json::write_compact(args)};
    auto parsed = framework::Invocation::parse(std::move(request), "main", nullptr,
                                               framework::CallSink{queue, nullptr, nullptr});
    EXPECT_TRUE(parsed.ok());
    // The running coroutine keeps a raw pointer to its invocation. Holding each one in a
    // `unique_ptr` keeps that address valid when a second call makes the vector grow.
    invocations.push_back(std::make_unique<framework::Invocation>(std::move(parsed).value()));
    // The pointers are passed as parameters because a coroutine copies those into its frame.
    // Captures would live in the lambda object, which is gone once `start` returns.
    auto body = [](const app::Command* command, framework::Invocation* call) -> asio::awaitable<app::Outcome> {
      auto running = command->run_task(*call);
      co_return co_await std::move(running);
    };
    return async::spawn_joinable(runtime, body(&*found, invocations.back().get()));
  }

  // `vendor` must come before `component`, whose initializer asks it for its origin. `component`
  // in turn precedes the table and the invocations.
  LoopbackServer vendor;
  AiComponent component{access_to(vendor), appconfig::BuildConfiguration::debug(), runtime};
  std::vector<app::Command> table;
  std::vector<std::unique_ptr<framework::Invocation>> invocations;
};

TEST_F(AiStop, AModelListInFlightEndsWithTheStopAndLaterCommandsAreRefused) {
  const app::Outcome saved = call("byok_save_api_key", json::Value{{"provider", "groq"}, {"apiKey", "gsk_one"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // The vendor never answers while the test runs.
  test_support::Reply silent = test_support::Reply::json(200, R"({"data":[]})");
  // The delay holds back even the response head, so the listing can end only through the stop.
  silent.head_delay = 10min;
  vendor.on("GET", "/openai/v1/models", silent);

  auto listing = start("byok_list_models", json::Value{{"provider", "groq"}});
  // Waits until the request has reached the server. Stopping earlier could refuse the command at
  // its start instead of ending one in flight.
  ASSERT_TRUE(test_support::eventually([&] { return vendor.requests().size() == 1; }));
  component.stop(AiComponent::kExitBound);
  const auto listed = run(listing.join());
  // This `ok()` says the task was joined without an error; `listed->ok` below is the command's own
  // outcome.
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_FALSE(listed->ok);
  EXPECT_EQ(listed->value, std::string(app::kApplicationExiting));

  auto later = start("byok_settings", json::Value::object());
  const auto refused = run(later.join());
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, std::string(app::kApplicationExiting));
}

}  // namespace
}  // namespace kestro::ai
