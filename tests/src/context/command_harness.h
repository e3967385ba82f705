// Runs the context component on a real runtime over a private data directory: its commands through
// the command list as the router does (arguments decoded from an IPC call), or a body directly.
//
// To see the order of the commands, a test holds the context sequence (hold(), release()) and
// starts commands on its own thread (start(), finish()): start() runs a command until it waits for
// its job, so the jobs of commands started one after the other are queued in that order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc/main_queue.h"
#include "src/context/context_component.h"
#include "src/context/project_context_store.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::testing {

namespace fs = std::filesystem;

inline constexpr auto kLimit = std::chrono::seconds(60);

// A door a job waits at until it is opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

class CommandHarness : public ::testing::Test {
 protected:
  CommandHarness() : commands_(component_.commands()) {}
  ~CommandHarness() override {
    release();
    // As the shell's stop does before the runtime goes: the sequence's last jobs finish (and
    // resume the commands that wait for them) while the runtime they post to still runs.
    EXPECT_TRUE(component_.close(kLimit));
    local_work_.reset();
  }

  fs::path data() const { return folder_.path() / "data"; }
  // The component's context, with the host the test put in host_.
  ContextResources context() const {
    ContextResources context = component_.resources();
    context.host = host_;
    return context;
  }
  ContextState& state() const { return *component_.resources().state; }

  // Keeps the sequence busy with a job that waits until release(): jobs queued meanwhile wait
  // behind it.
  void hold() {
    ASSERT_TRUE(state().sequence().post([gate = gate_] { gate->wait(); }));
  }
  void release() { gate_->open(); }

  // Runs `command` on this thread until it waits (for its job, when it got that far).
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> command) {
    auto reply = std::make_shared<std::optional<T>>();
    asio::co_spawn(local_, keep<T>(std::move(command), reply), asio::detached);
    local_.poll();
    return reply;
  }
  // Runs the started commands on this thread until `reply` has come.
  template <class T>
  T finish(const std::shared_ptr<std::optional<T>>& reply) {
    while (!reply->has_value() && local_.run_one_for(kLimit) > 0) {
    }
    EXPECT_TRUE(reply->has_value()) << "the command did not end";
    return reply->has_value() ? std::move(**reply) : T(Err(std::string("timed out")));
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

  template <class T>
  static asio::awaitable<void> keep(asio::awaitable<T> command, std::shared_ptr<std::optional<T>> reply) {
    reply->emplace(co_await std::move(command));
  }

  test_support::TempFolder folder_;
  async::Runtime runtime_{{.async_threads = 2}};
  // The loop of the commands started on the test thread; it outlives the jobs they wait for.
  asio::io_context local_;
  asio::executor_work_guard<asio::io_context::executor_type> local_work_ = asio::make_work_guard(local_);
  // No command test uploads a PDF; the real probe is tested with autopilot's.
  ContextComponent component_{data(), nullptr, [](const fs::path&) { return false; }, runtime_};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<ContextHost> host_;
  std::vector<app::Command> commands_;
  std::shared_ptr<framework::MainQueue> queue_ = framework::MainQueue::create();
};

}  // namespace kestro::context::testing
