// The AI area's commands against the fake account platform: the command table as the router takes
// it (arguments decoded from an IPC call), a private data directory, recorded window events and
// secrets in memory whose every call is counted.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc/ipc.h"
#include "framework/ipc/main_queue.h"
#include "src/ai/ai_commands.h"
#include "tests/src/account/platform_fixture.h"
#include "tests/src/platform/sign_out_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestro::ai::testing {

using test_support::FakeAccountPlatform;
using test_support::RecordedRequest;
using test_support::Reply;

// Each call goes the whole way a page's call does: JSON arguments become an IPC request, the
// request is parsed into an invocation, and the matching table entry runs on it. The store, the
// own-key store and the recorded windows outlive a single call, so a test can make several calls
// and look at their combined effect.
class AiCommandFixture : public platform::testing::PlatformFixture {
 protected:
  AiCommandFixture() {
    cell->set(store);
    context.platform = platform::testing::context_for(cell, data(), windows);
    context.store = byok;
  }

  // Only the parent folder exists at the start. A test can therefore tell whether a command
  // created this directory, and one that needs a settings file beforehand must create the
  // directory itself.
  std::filesystem::path data() const { return folder.path() / "data"; }
  std::filesystem::path settings_file() const { return data() / "byok.json"; }

  void signed_in() { sign_in(platform.add_user("ada@example.com")); }
  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    // The handler owns copies of the status and body, because it answers requests long after this
    // function has returned.
    platform.on_platform(method, path, [status, body](const RecordedRequest&, const FakeAccountPlatform::User&) {
      return Reply::json(status, body);
    });
  }
  std::vector<RecordedRequest> sent(const std::string& path) const {
    return platform.requests_to("/functions/v1/platform/v1/" + path);
  }
  std::vector<json::Value> events(std::string_view name) const {
    std::vector<json::Value> payloads;
    for (const auto& [event, payload] : windows->sent()) {
      if (event == name) payloads.push_back(payload);
    }
    return payloads;
  }

  // A call of the command `name` as the page sends it, in the configuration `build`.
  app::Outcome call(std::string_view name, const json::Value& args,
                    appconfig::BuildConfiguration build = appconfig::BuildConfiguration::debug()) {
    // The build is changed on a copy, so a release call does not affect the next one. The stores
    // behind the copy's shared pointers are still the same.
    AiContext configured = context;
    configured.build = build;
    // The table has to stay alive until the command has finished, because `found` points into it.
    const std::vector<app::Command> table = commands(configured);
    auto found = std::find_if(table.begin(), table.end(), [&](const app::Command& c) { return c.name == name; });
    EXPECT_NE(found, table.end()) << name;
    framework::HttpRequest request{"POST", "ipc://localhost/" + std::string(name),
                                   {{"Content-Type", "application/json"}}, json::write_compact(args)};
    auto parsed = framework::Invocation::parse(std::move(request), "main", nullptr,
                                               framework::CallSink{queue, nullptr, nullptr});
    EXPECT_TRUE(parsed.ok());
    framework::Invocation invocation = std::move(parsed).value();
    // Two layers of result: the outer one fails when `run` gets no answer, the inner one carries
    // the command's own success or refusal. A refusal therefore passes the check below and reaches
    // the test.
    auto outcome = run(found->run_task(invocation));
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    return outcome.ok() ? std::move(outcome).value() : app::Outcome::failure("timed out");
  }

  // Declared first among these members, so it is destroyed last, after the objects that may still
  // use its path.
  test_support::TempFolder folder;
  std::shared_ptr<platform::PlatformStoreCell> cell = std::make_shared<platform::PlatformStoreCell>();
  std::shared_ptr<platform::testing::EventWindows> windows = std::make_shared<platform::testing::EventWindows>();
  std::shared_ptr<ByokStore> byok = std::make_shared<ByokStore>();
  std::shared_ptr<framework::MainQueue> queue = framework::MainQueue::create();
  AiContext context;
};

}  // namespace kestro::ai::testing
