// Exit through the shell: every area's work, parked or pending, is stopped within the exit
// bounds, and nothing of an area runs once it stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async/sequence.h"
#include "base/async/task_scope.h"
#include "base/async/time.h"
#include "framework/ipc/errors.h"
#include "src/account/platform_store.h"
#include "src/shell/event_handlers.h"
#include "src/shell/setup.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::app {
namespace {

using namespace std::chrono_literals;
using framework::fake::FakeWindow;
using testing::eventually;
using testing::ShellHarness;

struct Probe {
  std::atomic<int> parked{0};
  std::atomic<int> ended{0};
  // Set by the test once the shell has stopped; a body that sees it ran too late.
  std::atomic<bool> shell_stopped{false};
  std::atomic<int> ran_after_stop{0};

  void body() {
    if (shell_stopped.load()) ++ran_after_stop;
  }
};

// Parks on an hour-long timer of the runtime; only a cancellation ends it in this test.
asio::awaitable<void> parked(std::shared_ptr<Probe> probe) {
  struct Ended {
    Probe* probe;
    ~Ended() { ++probe->ended; }
  } ended{probe.get()};
  ++probe->parked;
  co_await async::sleep(1h);
  probe->body();
}

// Holds the account's flows until it is cancelled.
asio::awaitable<void> hold_account_lock(std::shared_ptr<platform::PlatformStore> store, std::shared_ptr<Probe> probe) {
  auto changing = store->gate().change();
  auto held = co_await std::move(changing);
  ++probe->parked;
  co_await async::sleep(1h);
}

TEST(Exit, StopsTheWorkOfEveryAreaWithinTheBoundsAndNothingRunsAfterwards) {
  auto client = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed(client);
  ShellHarness shell;
  SetupEnvironment environment;
  // The process's hang watchdog is not started: its stop is the diagnostics test's.
  environment.start_watchdog = [](framework::App&) { return Status{}; };
  ASSERT_TRUE(setup_app(shell.app(), environment).ok());
  Shell& running = shell.shell();
  platform::PlatformStore& store = shell.app().state<platform::PlatformStore>();
  EXPECT_TRUE(store.has_startup_account());

  // Besides the two start-up fallbacks pending on the timers: a parked task and a delayed body in
  // the windows scope, a parked task in the platform store's scope, a delayed job of the shell's
  // sequence.
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(running.fallbacks().spawn(parked(probe)));
  ASSERT_TRUE(running.fallbacks().post_after(1h, [probe] { probe->body(); }));
  ASSERT_TRUE(store.tasks().spawn(parked(probe)));
  ASSERT_TRUE(running.background().post_after(1h, [probe] { probe->body(); }));
  // Delayed jobs of the context's and the sessions store's sequences.
  async::Sequence& context_files = running.context_component->resources().state->sequence();
  async::Sequence& sessions_files = running.storage_component->store()->sequence();
  ASSERT_TRUE(context_files.post_after(1h, [probe] { probe->body(); }));
  ASSERT_TRUE(sessions_files.post_after(1h, [probe] { probe->body(); }));
  ASSERT_TRUE(eventually([&] { return probe->parked.load() == 2; }));

  // A task command parked behind the account lock, which a task of the test holds.
  auto holder_probe = std::make_shared<Probe>();
  async::TaskScope holder(shell.runtime(), "account lock holder");
  ASSERT_TRUE(holder.spawn(hold_account_lock(store.shared_from_this(), holder_probe)));
  ASSERT_TRUE(eventually([&] { return holder_probe->parked.load() == 1; }));
  FakeWindow& page = shell.window("main");
  page.send_ipc(FakeWindow::call("account_cancel_login", json::Value::object()));
  testing::pump();
  ASSERT_EQ(running.router().running(), 1u);

  // The reporting session ends only after every area and the router stopped.
  std::vector<std::size_t> running_at_end;
  EventHooks hooks;
  hooks.end_reporting_session = [&] {
    running_at_end = {running.fallbacks().running(), store.tasks().running(), running.router().running()};
  };
  hooks.flush_reports = [] { return true; };
  framework::RunEvent exit(framework::RunEventKind::kExit);
  const auto started = std::chrono::steady_clock::now();
  on_run_event(shell.app(), exit, hooks);
  const auto took = std::chrono::steady_clock::now() - started;
  probe->shell_stopped = true;

  EXPECT_EQ(running_at_end, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(probe->ended.load(), 2);
  EXPECT_FALSE(store.has_startup_account());
  // The parked command was cancelled, and its call answered as dropped.
  testing::pump();
  ASSERT_EQ(page.responses().size(), 1u);
  EXPECT_EQ(json::Value::parse(page.responses()[0].body), std::string(framework::kReplyDropped));
  // Within the sum of the bounds.
  std::chrono::milliseconds bounds = Shell::kRouterExitBound + Shell::kBackgroundExitBound;
  for (const auto& component : running.exit_order()) bounds += component->exit_bound();
  EXPECT_LT(took, bounds);
  // The hang watchdog first, so that the bounded waits after it are never taken for a hung main
  // thread; then the OCR warm-up worker, the listen workers, and the other areas from the last
  // started to the first.
  std::vector<std::string_view> order;
  for (const auto& component : running.exit_order()) order.push_back(component->name());
  EXPECT_EQ(order, (std::vector<std::string_view>{"diagnostics", "ocr_warmup", "voice", "ai", "cloud_actions",
                                                  "listen_answers", "platform", "windows", "capture_answers",
                                                  "updater", "context", "settings", "storage"}));
  EXPECT_TRUE(running.capture_answers_component->warmup()->stopped());

  // Past every delay: nothing that was pending runs any more, and nothing new is taken.
  EXPECT_FALSE(running.fallbacks().spawn(parked(probe)));
  EXPECT_FALSE(store.tasks().spawn(parked(probe)));
  EXPECT_FALSE(running.background().post([probe] { probe->body(); }));
  EXPECT_FALSE(context_files.post([probe] { probe->body(); }));
  EXPECT_FALSE(sessions_files.post([probe] { probe->body(); }));
  page.send_ipc(FakeWindow::call("account_cancel_login", json::Value::object()));
  testing::pump();
  ASSERT_EQ(page.responses().size(), 2u);
  EXPECT_EQ(json::Value::parse(page.responses()[1].body), std::string(kApplicationExiting));
  shell.timers().advance(2h);
  testing::pump();
  EXPECT_EQ(probe->ran_after_stop.load(), 0);
  EXPECT_FALSE(running.capture_answers_component->warmup()->scheduled());
  EXPECT_FALSE(shell.window("main").visible);
}

}  // namespace
}  // namespace kestro::app
