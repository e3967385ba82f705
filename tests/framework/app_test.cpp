// The application object over the fake window backend: add-ons, state objects, setup, run
// events, windows and their events.
#include "framework/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/async/task.h"
#include "framework/image.h"
#include "framework/main_thread.h"
#include "tests/framework/fake_window_backend.h"

namespace kestro::framework {
namespace {

using fake::FakeDesktop;
using fake::make_fake_backend;
using fake::pump;

// Baseline configuration for the tests here: one hidden window labelled main. The fixture passes
// windows[0] to create_window itself, and a later test passes it again to provoke the duplicate
// label error, so the label and the 600 minimum width are values that other assertions rely on.
AppConfig main_only() {
  AppConfig config;
  config.product_name = "Kestro";
  config.version = "0.3.26";
  config.identifier = "app.kestro.test";
  WindowConfig main;
  main.label = "main";
  main.visible = false;
  main.width = 780;
  main.height = 520;
  main.min_width = 600;
  main.min_height = 400;
  config.windows.push_back(main);
  return config;
}

// Appends each call to a log the test owns. The log is held as a raw pointer, so it must outlive
// the application, and sharing one log between several add-ons is what makes their relative order
// visible.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>* log, Status result = {})
      : name_(std::move(name)), log_(log), result_(std::move(result)) {}
  std::string_view name() const override { return name_; }
  // The entry is written before the result is returned, so an add-on built with an error still
  // leaves its "init" line. The failure test needs that to tell an add-on that failed from one
  // that was never reached.
  Status initialize(App&) override {
    log_->push_back("init " + name_);
    return result_;
  }
  void on_webview_ready(App&, Window& window) override { log_->push_back(name_ + " webview " + window.label()); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  Status result_;
};

// The qualified name of this type is spelled out in the death test's expected message, so renaming
// it or moving it out of the unnamed namespace means changing that pattern too.
struct Counter {
  int value = 0;
};
// A second type, distinct from Counter, so that a lookup by type can miss before setup registers
// it and hit afterwards.
struct Later {
  std::string text;
};

// Add-ons, setup and the test body write to one log, so its order is the sequence under test.
// "built" falls between the init lines and the webview lines: add-ons initialise inside build(),
// while the webview callbacks and setup wait for run().
TEST(AppBuilder, InitialisesAddOnsInOrderThenCreatesMainThenRunsSetupOnce) {
  auto desktop = std::make_shared<FakeDesktop>();
  std::vector<std::string> log;
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(desktop))
                 .plugin(std::make_unique<RecordingPlugin>("error-reporting", &log))
                 .plugin(std::make_unique<RecordingPlugin>("autostart", &log))
                 .plugin(std::make_unique<RecordingPlugin>("webview-health", &log))
                 .setup([&](App& app) -> Status {
                   // Looking the window up from inside setup proves that main already exists by
                   // then, and the suffix records which thread setup was called on.
                   log.push_back(std::string("setup main=") + (app.get_window("main") ? "yes" : "no") +
                                 (is_main_thread() ? " on main" : " off main"));
                   // Nothing else in this test asks to exit, so without this call the loop would
                   // have no reason to end and run() would not return.
                   app.exit(0);
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  log.push_back("built");
  EXPECT_EQ((*app)->run(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"init error-reporting", "init autostart", "init webview-health",
                                           "built", "error-reporting webview main", "autostart webview main",
                                           "webview-health webview main", "setup main=yes on main"}));
  EXPECT_EQ(desktop->created, std::vector<std::string>{"main"});
}

// Two ways for build() to fail: an add-on that returns an error, and a backend that cannot start.
// Both come back as an error result rather than ending the process.
TEST(AppBuilder, FailsWithTheFirstFailingAddOnOrTheToolkit) {
  std::vector<std::string> log;
  auto failing = AppBuilder(main_only())
                     .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                     .plugin(std::make_unique<RecordingPlugin>("a", &log))
                     .plugin(std::make_unique<RecordingPlugin>("b", &log, Err("NO_AUTOSTART")))
                     .plugin(std::make_unique<RecordingPlugin>("c", &log))
                     .build();
  ASSERT_FALSE(failing.ok());
  // The message joins the add-on's name with its own error, here "b" and "NO_AUTOSTART". The log
  // then shows that a and b were tried and that c was skipped after the failure.
  EXPECT_EQ(failing.error(), "add-on b failed to initialise: NO_AUTOSTART");
  EXPECT_EQ(log, (std::vector<std::string>{"init a", "init b"}));

  auto desktop = std::make_shared<FakeDesktop>();
  desktop->fail_start = true;
  auto no_display = AppBuilder(main_only()).backend(make_fake_backend(desktop)).build();
  ASSERT_FALSE(no_display.ok());
  // Looks for the error code alone, so the wording around it can change without breaking the test.
  EXPECT_NE(no_display.error().find("DISPLAY_UNAVAILABLE"), std::string::npos);
}

// Covers both ways to register state, through the builder before the application exists and
// through the application during setup, and checks that one lookup serves both.
TEST(AppState, IsLookedUpByTypeAndCanBeAddedFromSetup) {
  auto counter = std::make_shared<Counter>();
  counter->value = 7;
  Later* seen_later = nullptr;
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                 .manage(counter)
                 .setup([&](App& app) -> Status {
                   // try_state answers null for a type nobody has registered yet, which makes it
                   // the lookup for optional state; state() ends the process in that case, as a
                   // later test shows.
                   EXPECT_EQ(app.try_state<Later>(), nullptr);
                   app.manage(std::make_shared<Later>(Later{"from setup"}));
                   seen_later = app.try_state<Later>();
                   app.exit(0);
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok());
  // Compares addresses, not values: the application must hand out the very object that was
  // registered, so that changes made through either reference are seen by both.
  EXPECT_EQ(&(*app)->state<Counter>(), counter.get());
  EXPECT_EQ((*app)->run(), 0);
  ASSERT_NE(seen_later, nullptr);
  EXPECT_EQ(seen_later->text, "from setup");
  // State added during setup is still reachable after run() has returned, at the same address.
  EXPECT_EQ(&(*app)->state<Later>(), seen_later);
}

// A second registration of a type would make lookup by type ambiguous, so it ends the process.
// Both places that accept state are covered, the builder and the running application.
TEST(AppStateDeathTest, RegisteringATypeTwiceStopsStartUp) {
  // The statement runs in a child process, so its death leaves the test runner alive. No backend
  // is needed because the second manage() ends the child before anything is built. The pattern
  // escapes the parentheses, which would otherwise form a regex group.
  EXPECT_DEATH(
      {
        AppBuilder builder(main_only());
        builder.manage(std::make_shared<Counter>()).manage(std::make_shared<Counter>());
      },
      "state of type kestro::framework::\\(anonymous namespace\\)::Counter is already managed");
  EXPECT_DEATH(
      {
        auto app = AppBuilder(main_only())
                       .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                       .manage(std::make_shared<Counter>())
                       .setup([](App& app) -> Status {
                         // The builder has already registered a Counter, so this call ends the
                         // child and the return below is not reached.
                         app.manage(std::make_shared<Counter>());
                         return {};
                       })
                       .build();
        (void)(*app)->run();
      },
      "is already managed");
}

// A failing setup is an ordinary error that run() turns into an exit code and a message, while
// asking for state that was never registered kills the process.
TEST(AppRun, SetupFailureAndMissingStateStopTheProgram) {
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                 .setup([](App&) -> Status { return Err("PLATFORM_NOT_CONFIGURED"); })
                 .build();
  // build() succeeds even though setup is going to fail, because setup is not called until run().
  ASSERT_TRUE(app.ok());
  ::testing::internal::CaptureStderr();
  // run() has to sit between starting and reading the capture, since the reason for the failure
  // goes to standard error and the return value carries nothing but the startup failure code.
  EXPECT_EQ((*app)->run(), kStartupFailureExitCode);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("setup failed: PLATFORM_NOT_CONFIGURED"), std::string::npos);

  auto unused = AppBuilder(main_only()).backend(make_fake_backend(std::make_shared<FakeDesktop>())).build();
  EXPECT_DEATH((void)(*unused)->state<Counter>(), "is not managed");
}

// Setup asks to exit with 3. The handler refuses that first request and asks again with 4, the
// second request goes through, and run() returns 4. The list also shows that "ready" is reported
// ahead of the request made in setup, and "exit" once at the end.
TEST(AppRun, ExitRequestsCanBePreventedAndExitEndsTheLoop) {
  std::vector<std::string> events;
  int requests = 0;
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                 .setup([](App& app) -> Status {
                   app.exit(3);
                   return {};
                 })
                 .on_run_event([&](App& app, RunEvent& event) {
                   switch (event.kind) {
                     case RunEventKind::kReady:
                       events.push_back("ready");
                       break;
                     case RunEventKind::kExitRequested:
                       // A request may come without a code; -1 stands in for that, so an
                       // unexpected missing code would show up in the compared text.
                       events.push_back("exit requested " + std::to_string(event.exit_code.value_or(-1)));
                       // The counter limits the refusal to the first request. Refusing each one
                       // and asking again would keep the loop going for ever.
                       if (++requests == 1) {
                         event.prevent_exit();
                         app.exit(4);
                       }
                       break;
                     case RunEventKind::kExit:
                       events.push_back("exit");
                       break;
                   }
                 })
                 .build();
  ASSERT_TRUE(app.ok());
  EXPECT_EQ((*app)->run(), 4);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested 3", "exit requested 4", "exit"}));
}

// A quit signal must reach the same handlers as app.exit(), with exit code 0, so that work tied to
// the exit events also happens when the system ends the session.
TEST(AppRun, AQuitSignalFromTheSystemTakesTheExitRequestPath) {
  // Each signal gets an application of its own, one after the other in the same process, so signal
  // handling must also work again for an application built after an earlier one has ended.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::vector<std::string> events;
    auto app = AppBuilder(main_only())
                   .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                   .setup([signal](App&) -> Status {
                     // Sent before the loop runs: it waits for the loop instead of ending the process.
                     ::kill(::getpid(), signal);
                     return {};
                   })
                   .on_run_event([&](App&, RunEvent& event) {
                     if (event.kind == RunEventKind::kReady) events.push_back("ready");
                     if (event.kind == RunEventKind::kExitRequested) {
                       events.push_back("exit requested " + std::to_string(event.exit_code.value_or(-1)));
                     }
                     if (event.kind == RunEventKind::kExit) events.push_back("exit");
                   })
                   .build();
    ASSERT_TRUE(app.ok());
    EXPECT_EQ((*app)->run(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested 0", "exit"}));
  }
}

// Runs an application that gets the quit signal `first` (or, with `first` 0, asks to exit itself)
// and, while the run event `during` runs, `second`. The run events go to standard error; a process
// the second signal did not end says so and exits with its exit code.
[[noreturn]] void run_with_second_signal(int first, RunEventKind during, int second) {
  // Meant for a death test's child process: it finishes either by the second signal or through
  // _Exit below, and never returns to the caller.
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                 .setup([first](App& app) -> Status {
                   // 0 needs its own branch because kill() with signal 0 sends nothing; it merely
                   // checks that the process exists.
                   if (first == 0) {
                     app.exit(0);
                   } else {
                     ::kill(::getpid(), first);
                   }
                   return {};
                 })
                 .on_run_event([during, second](App&, RunEvent& event) {
                   // The parent sees nothing of the child but its standard error and its exit
                   // status, so progress is printed there rather than collected in a vector.
                   if (event.kind == RunEventKind::kExitRequested) std::fprintf(stderr, "exit requested\n");
                   if (event.kind == RunEventKind::kExit) std::fprintf(stderr, "exit\n");
                   // Of the two exit events, the one not being tested passes straight through, so
                   // the second signal is raised at the chosen stage and not before.
                   if (event.kind != during) return;
                   ::kill(::getpid(), second);
                   // A bound for the case that fails: the signal ends the process long before.
                   for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   // Reached after 100 waits of 50 ms, about five seconds, if the signal failed to
                   // end the process.
                   std::fprintf(stderr, "outlived the second signal\n");
                 })
                 .build();
  const int code = (*app)->run();
  std::fprintf(stderr, "ended with %d\n", code);
  // Leaves at once, without static destructors or exit handlers. A normal exit like this one fails
  // the parent's check for death by signal, whatever the code is.
  std::_Exit(code);
}

// The first request starts an orderly exit; a further signal during it must kill the process even
// while a handler is still busy. That gives the system a way to end a program whose shutdown
// hangs.
TEST(AppRunDeathTest, AQuitSignalOnceTheExitIsUnderWayEndsTheProcessAtOnce) {
  // In this style the child is a freshly started copy of the runner and not a plain fork, so it
  // does not inherit threads or signal handling left over from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int first;  // 0: the application's own request
    // The stage whose handler is kept busy while the second signal arrives.
    RunEventKind during;
    int second;
  };
  // While "exit requested" runs (the geometry is being saved) and while "exit" runs (workers stop,
  // reports flush), after a signal or after the application's own request.
  const Case cases[] = {
      {SIGTERM, RunEventKind::kExitRequested, SIGTERM},
      {SIGINT, RunEventKind::kExitRequested, SIGHUP},
      {SIGHUP, RunEventKind::kExit, SIGTERM},
      {SIGTERM, RunEventKind::kExit, SIGINT},
      {0, RunEventKind::kExitRequested, SIGTERM},
      {0, RunEventKind::kExit, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second) + " during " +
                 (c.during == RunEventKind::kExit ? "exit" : "exit requested"));
    // The child must die by the second signal, not the first: for SIGINT followed by SIGHUP the
    // status has to name SIGHUP. The pattern may match anywhere in the output, so it also holds
    // for the cases that go on to print "exit".
    EXPECT_EXIT(run_with_second_signal(c.first, c.during, c.second), ::testing::KilledBySignal(c.second),
                "exit requested\n");
  }
}

// The counterpart of the test above: once a request has been declined, no exit is under way any
// more. The second SIGTERM must therefore raise another request; if the declined one still
// counted, the signal would kill the child and the expected exit code 0 would not appear.
TEST(AppRunDeathTest, AfterADeclinedExitRequestTheNextQuitSignalAsksAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int requests = 0;
        auto app = AppBuilder(main_only())
                       .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                       .setup([](App&) -> Status {
                         ::kill(::getpid(), SIGTERM);
                         return {};
                       })
                       .on_run_event([&requests](App& app, RunEvent& event) {
                         if (event.kind == RunEventKind::kExit) std::fprintf(stderr, "exit\n");
                         if (event.kind != RunEventKind::kExitRequested) return;
                         std::fprintf(stderr, "exit requested\n");
                         // The second request is left alone, so the exit goes ahead and the
                         // expected output has exactly two request lines before "exit".
                         if (++requests > 1) return;
                         // The application stays; the next signal comes once it is running again.
                         event.prevent_exit();
                         (void)app.post_to_main([] { ::kill(::getpid(), SIGTERM); });
                       })
                       .build();
        const int code = (*app)->run();
        std::fprintf(stderr, "ended with %d\n", code);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "exit requested\nexit requested\nexit\nended with 0\n");
}

// Closures may be posted from any thread, run on the main thread in the order they were posted,
// and are refused with an error once the loop has ended.
TEST(AppRun, PostToMainRunsInOrderFromAnyThreadAndFailsOnceTheLoopHasEnded) {
  std::vector<int> order;
  std::shared_ptr<App> keep;
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                 .setup([&](App& app) -> Status {
                   keep = app.shared_from_this();
                   // Setup occupies the main thread until the worker is joined, so all 100
                   // closures are queued before any can run. This also requires that posting does
                   // not wait for the main thread; if it did, the join would deadlock.
                   std::thread worker([&app, &order] {
                     for (int i = 0; i < 100; ++i) {
                       EXPECT_TRUE(app.post_to_main([&order, i] {
                                        // The closures all run on the main thread, so order needs
                                        // no lock. i is captured by value because the worker's
                                        // loop variable has moved on or gone by the time a closure
                                        // runs.
                                        EXPECT_TRUE(is_main_thread());
                                        order.push_back(i);
                                      }).ok());
                     }
                     // Exit is asked for from the worker, behind the 100 posts. The size check
                     // after run() shows that closures queued ahead of the request still run.
                     app.exit(0);
                   });
                   worker.join();
                   return {};
                 })
                 .build();
  ASSERT_TRUE(app.ok());
  EXPECT_EQ((*app)->run(), 0);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

  // The closure reports a failure if it ever runs, so the test covers both halves of the rule: the
  // caller is told, and the work is dropped.
  Status late = keep->post_to_main([] { ADD_FAILURE() << "ran after the loop ended"; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), kEventLoopClosed);
  // Gives a closure that was kept by mistake the chance to run, and so to report itself.
  pump();
}

// The application's main executor, counting the closures it accepted.
class CountingExecutor final : public async::MainExecutor {
 public:
  explicit CountingExecutor(std::shared_ptr<async::MainExecutor> inner) : inner_(std::move(inner)) {}
  // Passes the closure on and counts it after the inner executor has accepted it. A count that has
  // gone up therefore means that a closure really is in the queue; refused posts leave it
  // unchanged.
  Status post(async::UniqueFunction<void()> task) override {
    Status posted = inner_->post(std::move(task));
    if (posted.ok()) accepted.fetch_add(1);
    return posted;
  }
  // Atomic because closures are posted from the runtime's threads while the test reads the count
  // on the main thread.
  std::atomic<int> accepted{0};

 private:
  std::shared_ptr<async::MainExecutor> inner_;
};

// Whether the closure that run_on_main ran was on the main thread.
asio::awaitable<Result<bool>> run_on_main_thread() {
  // A named local lives in the coroutine frame, so the closure object still exists while the
  // coroutine is suspended waiting for the main thread.
  auto probe = [] { return is_main_thread(); };
  co_return co_await async::run_on_main(probe);
}

// Follows run_on_main through three moments: while the loop runs, when the loop ends with the
// closure still queued, and after the queue has closed. The first must give a value; the other two
// must give an error instead of waiting for ever.
TEST(AppRun, RunOnMainGoesThroughTheQueueAndFailsOnceTheLoopHasEnded) {
  // Bounds every wait in this test, so that a lost closure shows up as a failure and not as a hung
  // runner.
  constexpr auto kLimit = std::chrono::seconds(10);
  async::Runtime runtime({.async_threads = 2});
  std::shared_ptr<CountingExecutor> main;
  std::thread caller;
  // Empty until the caller thread has its answer, which tells "never finished" apart from
  // "finished with an error".
  std::optional<Result<bool>> while_running;
  std::optional<async::JoinHandle<Result<bool>>> queued_at_the_end;
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                 .setup([&](App& app) -> Status {
                   main = std::make_shared<CountingExecutor>(app.main_executor());
                   // Has to happen before the caller thread starts, because run_on_main reaches
                   // the main thread through the executor installed here.
                   runtime.set_main_executor(main);
                   // block_on holds up its thread until the coroutine is done, and the coroutine
                   // needs the main thread to run its closure. Calling it from setup itself would
                   // leave each waiting for the other.
                   caller = std::thread([&runtime, &while_running, &app, kLimit] {
                     while_running = async::block_on(runtime, run_on_main_thread(), kLimit);
                     // Asks to exit after the answer has arrived, so the first call is sure to
                     // have met a running loop.
                     app.exit(0);
                   });
                   return {};
                 })
                 .on_run_event([&](App&, RunEvent& event) {
                   if (event.kind != RunEventKind::kExit) return;
                   // The loop has ended and nothing runs the queue any more; it is closed once
                   // this handler returns. Leave a closure queued there.
                   const int before = main->accepted.load();
                   queued_at_the_end = async::spawn_joinable(runtime, run_on_main_thread());
                   const auto hang = std::chrono::steady_clock::now() + kLimit;
                   // Returning too early would close the queue before the closure is in it, and
                   // the test would cover a late post instead of a queued one. The handler
                   // therefore stays until the count moves.
                   while (main->accepted.load() == before) {
                     // A fatal assertion returns from this handler alone, not from the test, so
                     // the loop still shuts down and the checks after run() are still made.
                     ASSERT_LT(std::chrono::steady_clock::now(), hang) << "run_on_main never posted";
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   }
                 })
                 .build();
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ((*app)->run(), 0);
  // Must come before while_running is read, since the other thread writes it, and before the
  // thread object is destroyed, since destroying a joinable thread terminates the process.
  caller.join();
  ASSERT_TRUE(while_running.has_value());
  ASSERT_TRUE(while_running->ok()) << while_running->error();
  // The first dereference opens the optional, the second the result, leaving the flag the closure
  // returned.
  EXPECT_TRUE(**while_running) << "the closure ran off the main thread";

  ASSERT_TRUE(queued_at_the_end.has_value());
  struct Case {
    const char* name;
    Result<bool> outcome;
  };
  // The first entry waits for the closure left behind by the exit handler, which must be failed
  // when the queue closes. The second posts anew to a closed queue. Both have to end in the same
  // error.
  const Case cases[] = {
      {"queued when the loop ended", async::block_on(runtime, queued_at_the_end->join(), kLimit)},
      {"asked for after the loop ended", async::block_on(runtime, run_on_main_thread(), kLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome.ok());
    EXPECT_EQ(c.outcome.error(), kEventLoopClosed);
  }
  pump();
}

TEST(AppRunDeathTest, RestartEndsTheRunAndStartsTheProgramAgain) {
  // The threadsafe style runs the statement in a freshly started copy of this runner, whose
  // arguments lead a restarted copy straight back here, where it exits with a code of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first pass finds the variable unset, sets it, runs the application and restarts from
  // setup. The restarted program inherits the variable, comes back to this statement and leaves
  // with 42. An exit code of 1 would mean that run() returned instead of starting the program
  // again.
  EXPECT_EXIT(
      {
        if (std::getenv("KESTRO_TEST_RESTARTED")) {
          std::fprintf(stderr, "started again\n");
          std::_Exit(42);
        }
        setenv("KESTRO_TEST_RESTARTED", "1", 1);
        auto app = AppBuilder(main_only())
                       .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                       .on_run_event([](App&, RunEvent& event) {
                         // Printed by the first pass, so finding it ahead of "started again"
                         // proves that the exit handlers run before the program is replaced. The
                         // pattern allows other output between the two.
                         if (event.kind == RunEventKind::kExit) std::fprintf(stderr, "exit event\n");
                       })
                       .setup([](App& app) -> Status {
                         app.restart();
                         return {};
                       })
                       .build();
        (void)(*app)->run();
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(42), "exit event\n(.|\n)*started again");
}

// Two windows on a built application whose loop is never started: the tests drive windows directly
// through the fake desktop, and the handlers record what they are told in the members below. Work
// that is queued for the main thread needs an explicit pump().
class WindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = AppBuilder(main_only())
                     .backend(make_fake_backend(desktop))
                     .on_window_event([this](Window& window, WindowEvent& event) {
                       seen.push_back({window.label(), event.kind});
                       // Main refuses to close and hides instead, while any other window closes
                       // normally. Calling hide() in here raises a visibility event from inside
                       // the close event, which is why it is recorded right after the request.
                       if (event.kind == WindowEventKind::kCloseRequested && window.label() == "main") {
                         event.prevent_close();
                         EXPECT_TRUE(window.hide().ok());
                       }
                       if (event.kind == WindowEventKind::kThemeChanged) themes.push_back(event.theme);
                     })
                     .on_page_load([this](Window& window, const PageLoad& load) {
                       loads.push_back(window.label() + (load.phase == PageLoadPhase::kStarted ? " started " : " finished ") + load.url);
                     })
                     .on_run_event([this](App&, RunEvent& event) {
                       if (event.kind == RunEventKind::kExitRequested) ++exit_requests;
                     })
                     .build();
    ASSERT_TRUE(built.ok());
    app = *built;
    // The configured window is created by hand because build() does not create it; otherwise this
    // call would fail on the duplicate label.
    ASSERT_TRUE(app->create_window(main_only().windows[0]).ok());
    WindowConfig settings;
    settings.label = "settings";
    settings.url = "index.html?view=settings";
    ASSERT_TRUE(app->create_window(settings).ok());
  }

  // Declared ahead of the application, so it is built first and destroyed last, and tests can
  // inspect the fake windows while the application uses them.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<App> app;
  // Holds the events of both windows in one list, so order across windows can be compared as well.
  std::vector<std::pair<std::string, WindowEventKind>> seen;
  std::vector<Theme> themes;
  std::vector<std::string> loads;
  int exit_requests = 0;
};

// Closes both windows as a user would. The one whose close is prevented must survive hidden, and
// the other must be hidden, destroyed and forgotten by the application.
TEST_F(WindowEvents, APreventedCloseKeepsTheWindowHiddenAndAnAllowedOneHidesAndDestroysIt) {
  auto* main = desktop->window("main");
  // Main is configured hidden, so it has to be shown first for the later hiding to be a change.
  // This call accounts for the first visibility event in the expected list.
  ASSERT_TRUE(app->get_window("main")->show().ok());
  main->user_close();
  EXPECT_FALSE(main->destroyed);
  EXPECT_FALSE(main->visible);

  // Taken before the close, because afterwards the lookup gives null. A handle that is still held
  // stays usable: it reports the window as destroyed and its operations return an error.
  auto settings = app->get_window("settings");
  desktop->window("settings")->user_close();
  EXPECT_EQ(app->get_window("settings"), nullptr);
  EXPECT_TRUE(settings->destroyed());
  EXPECT_EQ(settings->show().error(), kWindowDestroyed);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, WindowEventKind>>{
                      {"main", WindowEventKind::kVisibilityChanged},
                      {"main", WindowEventKind::kCloseRequested},
                      {"main", WindowEventKind::kVisibilityChanged},
                      {"settings", WindowEventKind::kCloseRequested},
                      {"settings", WindowEventKind::kVisibilityChanged},
                      {"settings", WindowEventKind::kDestroyed}}));
  EXPECT_EQ(exit_requests, 0);
  pump();
}

TEST_F(WindowEvents, MovesResizesPageLoadsAndThemeChangesReachTheHandlers) {
  auto main = app->get_window("main");
  ASSERT_TRUE(main->set_position({20, 30}).ok());
  // Twice the configured 780 by 520, so the call is a real change of size and raises an event.
  ASSERT_TRUE(main->set_size({1560, 1040}).ok());
  desktop->window("settings")->load("index.html?view=settings");
  desktop->set_system_theme(Theme::kDark);
  app->set_theme(Theme::kLight);
  app->set_theme(std::nullopt);
  EXPECT_EQ(app->theme(), Theme::kDark);
  // Each change of the theme in force is reported once per window, and there are two windows: dark
  // from the desktop, light from the override, then dark again when the override is cleared, which
  // makes six entries.
  EXPECT_EQ(themes, (std::vector<Theme>{Theme::kDark, Theme::kDark, Theme::kLight, Theme::kLight,
                                        Theme::kDark, Theme::kDark}));
  EXPECT_EQ(loads, (std::vector<std::string>{
                       "settings started kapp://localhost/index.html?view=settings",
                       "settings finished kapp://localhost/index.html?view=settings"}));
  // Checks just the first two entries, because the theme changes that follow are recorded in the
  // same list.
  EXPECT_EQ(seen[0], std::make_pair(std::string("main"), WindowEventKind::kMoved));
  EXPECT_EQ(seen[1], std::make_pair(std::string("main"), WindowEventKind::kResized));
}

TEST(AppRun, TheLastWindowGoingAwayAsksToExitWithoutACode) {
  std::vector<std::string> events;
  auto app = AppBuilder(main_only())
                 .backend(make_fake_backend(std::make_shared<FakeDesktop>()))
                 .setup([](App& app) -> Status {
                   // Posted rather than called, so the window closes from within the running loop.
                   // The status of the post doubles as the result of setup.
                   return app.post_to_main([&app] { (void)app.get_window("main")->close(); });
                 })
                 .on_run_event([&](App&, RunEvent& event) {
                   if (event.kind == RunEventKind::kExitRequested) {
                     // The code is absent when the request comes from the last window closing,
                     // which lets a handler tell it from app.exit(). run() still returns 0.
                     events.push_back(event.exit_code ? "with code" : "without code");
                   }
                 })
                 .build();
  ASSERT_TRUE(app.ok());
  EXPECT_EQ((*app)->run(), 0);
  EXPECT_EQ(events, std::vector<std::string>{"without code"});
}

// Values are read back through the window where it has a getter and from the fake window
// otherwise, so both the call and its arrival at the backend are checked.
TEST_F(WindowEvents, WindowOperationsReachTheBackendAndLabelsAreUnique) {
  auto main = app->get_window("main");
  ASSERT_TRUE(main->set_title("Kestro").ok());
  ASSERT_TRUE(main->set_keep_above(true).ok());
  ASSERT_TRUE(main->set_background_color(Rgba{30, 30, 30, 255}).ok());
  ASSERT_TRUE(main->maximize().ok());
  EXPECT_EQ(*main->title(), "Kestro");
  EXPECT_TRUE(*main->is_maximized());
  // The configuration asks for a hidden window, and none of the calls above, maximize included,
  // may make it appear.
  EXPECT_FALSE(*main->is_visible());
  auto* fake = desktop->window("main");
  EXPECT_TRUE(fake->keep_above);
  EXPECT_EQ(fake->background, (Rgba{30, 30, 30, 255}));
  ASSERT_TRUE(fake->min_size.has_value());
  // No call here sets a minimum size; the 600 comes from the configuration and shows that it was
  // applied when the window was created.
  EXPECT_EQ(fake->min_size->width, 600);

  auto again = app->create_window(main_only().windows[0]);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "a window labelled main already exists");
}

TEST_F(WindowEvents, TaskbarListingIsPerWindowUntilTheWindowIsGone) {
  auto main = app->get_window("main");
  ASSERT_TRUE(main->set_skip_taskbar(true).ok());
  EXPECT_TRUE(desktop->window("main")->skip_taskbar);
  // The other window must be unaffected, which would fail if the setting were kept for the whole
  // application.
  EXPECT_FALSE(desktop->window("settings")->skip_taskbar);
  ASSERT_TRUE(main->set_skip_taskbar(false).ok());
  EXPECT_FALSE(desktop->window("main")->skip_taskbar);

  ASSERT_TRUE(main->destroy().ok());
  EXPECT_EQ(main->set_skip_taskbar(true).error(), kWindowDestroyed);
  pump();
}

// An icon is replaced only by bytes that pass as a complete PNG. A refused one must leave the
// previous icon in force, not clear it.
TEST_F(WindowEvents, TheWindowIconTakesOnlyPngsAndBadBytesKeepTheOneInForce) {
  // Four bytes for each of 16 by 16 pixels, 1024 in all; the black image below is a single opaque
  // pixel. Different sizes and colours make sure the two encoded icons differ.
  const std::vector<std::uint8_t> white(16 * 16 * 4, 0xff);
  const std::vector<std::uint8_t> black{0, 0, 0, 0xff};
  const std::string light = *encode_png(white, 16, 16);
  const std::string dark = *encode_png(black, 1, 1);
  EXPECT_FALSE(desktop->window_icon.has_value());
  ASSERT_TRUE(app->set_window_icon(light).ok());
  EXPECT_EQ(desktop->window_icon, light);
  ASSERT_TRUE(app->set_window_icon(dark).ok());
  EXPECT_EQ(desktop->window_icon, dark);

  // Empty input, plain text, and a PNG without its last 12 bytes. Those are the closing IEND chunk
  // (length, type and checksum, 4 bytes each), so the third case still has a valid signature and
  // fails only a check that reads to the end.
  for (const std::string& bad : {std::string(), std::string("not a png"), light.substr(0, light.size() - 12)}) {
    Status set = app->set_window_icon(bad);
    ASSERT_FALSE(set.ok()) << bad.size() << " bytes";
    EXPECT_EQ(set.error(), kNotPng);
    EXPECT_EQ(desktop->window_icon, dark);
  }
}

// Observers follow the desktop's own theme, not the one in force, so the override must neither
// trigger them nor hide a change from them.
TEST_F(WindowEvents, SystemThemeObserversHearTheDesktopOnALaterTurnAndNeverTheOverride) {
  std::vector<std::string> heard;
  app->observe_system_theme([&](Theme theme) {
    EXPECT_TRUE(is_main_thread());
    heard.push_back("first " + std::string(theme_name(theme)));
  });
  app->observe_system_theme([&](Theme theme) { heard.push_back("second " + std::string(theme_name(theme))); });

  desktop->set_system_theme(Theme::kDark);
  // Still empty here: observers are called from a later turn of the main thread, not from inside
  // the change. After the pump they run in the order they were registered.
  EXPECT_TRUE(heard.empty());
  pump();
  EXPECT_EQ(heard, (std::vector<std::string>{"first dark", "second dark"}));

  heard.clear();
  // The desktop is already dark, so setting it again is no change. The calls after it touch the
  // override alone, and the last one leaves light in force for the final step.
  desktop->set_system_theme(Theme::kDark);
  app->set_theme(Theme::kLight);
  app->set_theme(std::nullopt);
  app->set_theme(Theme::kLight);
  pump();
  EXPECT_TRUE(heard.empty());

  // The override keeps the windows light, but the desktop did change.
  themes.clear();
  desktop->set_system_theme(Theme::kLight);
  pump();
  // The override already had the windows on light, so nothing changes for them, while the
  // observers hear the desktop go from dark to light.
  EXPECT_TRUE(themes.empty());
  EXPECT_EQ(heard, (std::vector<std::string>{"first light", "second light"}));
}

// Window calls from another thread are a programming error that ends the process, not one that is
// returned as a status. The thread captures its own handle to the window, and the child dies
// before the join can return.
TEST_F(WindowEvents, WindowWorkOffTheMainThreadStopsTheProcess) {
  auto main = app->get_window("main");
  EXPECT_DEATH(
      {
        std::thread([main] { (void)main->show(); }).join();
      },
      "window operations must run on the main thread");
}

}  // namespace
}  // namespace kestro::framework
