// Runs the context commands on a real runtime over a private data directory, through the command
// list as the router does (arguments decoded from an IPC call) or by calling a body directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc/main_queue.h"
#include "src/context/context_commands.h"
#include "src/context/project_context_store.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::testing {

namespace fs = std::filesystem;

inline constexpr auto kLimit = std::chrono::seconds(60);

class CommandHarness : public ::testing::Test {
 protected:
  CommandHarness() : commands_(context::commands(context())) {}

  fs::path data() const { return folder_.path() / "data"; }
  ContextContext context() const {
    // No command test uploads a PDF; the real probe is tested with autopilot's.
    return {data(), presets_, picked_, host_, [](const fs::path&) { return false; }};
  }

  template <class T>
  auto run(asio::awaitable<T> work) {
    return async::block_on(runtime_, std::move(work), kLimit);
  }

  // A call of the command `name` as the page sends it: JSON arguments, or a raw body.
  app::Outcome call(std::string_view name, const json::Value& args) {
    framework::HttpRequest request{"POST", "ipc://localhost/" + std::string(name),
                                   {{"Content-Type", "application/json"}}, json::write_compact(args)};
    return dispatch(name, std::move(request));
  }
  app::Outcome upload(std::string_view name, framework::Headers headers, std::string body) {
    headers.emplace_back("Content-Type", "application/octet-stream");
    framework::HttpRequest request{"POST", "ipc://localhost/" + std::string(name), std::move(headers), std::move(body)};
    return dispatch(name, std::move(request));
  }
  app::Outcome dispatch(std::string_view name, framework::HttpRequest request) {
    auto found = std::find_if(commands_.begin(), commands_.end(), [&](const app::Command& c) { return c.name == name; });
    EXPECT_NE(found, commands_.end()) << name;
    auto parsed = framework::Invocation::parse(std::move(request), "main", nullptr,
                                               framework::CallSink{queue_, nullptr, nullptr});
    EXPECT_TRUE(parsed.ok());
    framework::Invocation invocation = std::move(parsed).value();
    auto outcome = run(found->run_task(invocation));
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    return outcome.ok() ? std::move(outcome).value() : app::Outcome::failure("timed out");
  }

  // Waits (bounded) until `count` commands wait for the turn.
  static void await_waiting(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (COMMAND_ORDER.waiting() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(COMMAND_ORDER.waiting(), count);
  }

  void put_project(std::string_view project, std::string_view text) {
    const fs::path file = project_context::context_file_path(data(), project);
    fs::create_directories(file.parent_path());
    test_support::write_text(file, text);
  }
  std::string project_file(std::string_view project) const {
    return test_support::read_text(project_context::context_file_path(data(), project));
  }
  ProjectContext stored(std::string_view project) const {
    return project_context::read_context(data(), project).value();
  }

  test_support::TempFolder folder_;
  std::shared_ptr<ContextPresetsStore> presets_ = std::make_shared<ContextPresetsStore>();
  std::shared_ptr<PickedFiles> picked_ = std::make_shared<PickedFiles>();
  std::shared_ptr<ContextHost> host_;
  std::vector<app::Command> commands_;
  std::shared_ptr<framework::MainQueue> queue_ = framework::MainQueue::create();
  async::Runtime runtime_{{.async_threads = 2}};
};

}  // namespace kestro::context::testing
