#include "src/telemetry/crash_reporter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/telemetry/production.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/telemetry/ingest_server.h"

extern char** environ;

namespace kestro::telemetry::crash_reporter {

// A private directory of the test's own, removed with what it holds.
class PrivateDir {
 public:
  // mkdtemp replaces the Xs in the string's own buffer, so the pattern must be a writable copy. On
  // failure path_ stays empty, which the tests assert against before using the directory.
  PrivateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateDir() {
    // The error_code overload reports a failed removal through its argument, where the other
    // overload would throw out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stand-in reporter, built beside this runner.
fs::path reporter_double() { return fs::read_symlink("/proc/self/exe").parent_path() / "kestro_crash_reporter_double"; }


// Options that start the stand-in in `mode` at one location; deadlines far beyond any load.
ConnectOptions options_for(const fs::path& directory, std::vector<std::string> mode) {
  ConnectOptions options;
  // "temp" is the label under which this location comes back: in the skipped list, in an
  // unanswered entry's location, or as the label of a connection.
  options.locations = {{"temp", directory}};
  options.executable = reporter_double();
  options.arguments = std::move(mode);
  // The two limits are shortened separately by the tests: a small attempt_window ends a series of
  // refused attempts, a small deadline ends an attempt that hangs. Leaving the other at 120 s
  // shows which limit acted.
  options.deadline = 120s;
  options.attempt_window = 120s;
  return options;
}

class CrashReporterConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(fs::exists(reporter_double())) << reporter_double();
  }

  // Runs connect, expecting it to fail, and reports the failure as the application does.
  ConnectFailure failed(const ConnectOptions& options) {
    auto result = connect(options);
    // A function that returns a value can't use ASSERT, so an unexpected success is recorded here
    // and an empty failure is returned, with nothing reported.
    EXPECT_FALSE(result.ok());
    if (result.ok()) return {};
    crash_reporter_connect_failed(result.error());
    return result.error();
  }

  // The one crash_reporter_init report.
  RecordingClient::Recorded only_report() {
    auto events = client_->events_for(kOperation);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? RecordingClient::Recorded{} : events[0];
  }

  // No socket file is left in the location.
  void expect_no_socket_left() {
    // The streamed part is evaluated only when the check fails. That matters because it
    // dereferences the first directory entry, which exists only if the directory is not empty.
    EXPECT_TRUE(fs::is_empty(dir_.path())) << fs::begin(fs::directory_iterator(dir_.path()))->path();
  }

  PrivateDir dir_;
  // Must stay declared before installed_, which is initialised from it; members are built in this
  // order and destroyed in reverse.
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  ClientGuard installed_{client_};
};

TEST(CrashReporterSocketPath, IsKsAndTwelveHexDigitsAndRefusesPathsThatDoNotFitAnAddress) {
  const auto path = socket_path("/run/user/1000/app.kestro.desktop");
  ASSERT_TRUE(path.has_value());
  const std::string name = path->filename().string();
  EXPECT_EQ(name.size(), 15u);
  EXPECT_EQ(name.substr(0, 3), "ks-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 3), std::string::npos) << name;
  // The same directory gives a different name on each of the two calls, so the name can't be
  // derived from the directory alone.
  EXPECT_NE(socket_path("/tmp")->filename(), socket_path("/tmp")->filename());

  // "/" + directory + "/ks-xxxxxxxxxxxx": 17 bytes besides the directory's name.
  struct Case {
    std::size_t path_bytes;
    bool usable;
  };
  // For 103 bytes the directory is "/" and 86 letters, 87 bytes; the separator and the 15-byte
  // name bring it to 103, the longest path accepted. One byte more is refused, although sun_path
  // holds 108 bytes on Linux.
  for (const Case c : {Case{103, true}, Case{104, false}, Case{150, false}}) {
    const fs::path directory = "/" + std::string(c.path_bytes - 17, 'd');
    auto made = socket_path(directory);
    EXPECT_EQ(made.has_value(), c.usable) << c.path_bytes;
    if (made) {
      EXPECT_EQ(made->native().size(), c.path_bytes);
    }
  }
  // This path is short enough, so it is its bytes, which are not valid UTF-8, that get it refused.
  EXPECT_FALSE(socket_path("/tmp/\xff\xfe").has_value());
}

TEST(CrashReporterRefusals, CountsEachDistinctTextOnceInOrderOfFirstAppearance) {
  std::vector<Refusal> refusals;
  add_refusal(refusals, "os error 2", 0ms);
  add_refusal(refusals, "os error 2", 50ms);
  add_refusal(refusals, "os error 111", 120ms);
  // An entry is found again even after a different text came between: this raises the first entry
  // to 3 and leaves its firstAfterMs at 0, the time it was first seen.
  add_refusal(refusals, "os error 2", 170ms);
  Unanswered location;
  location.refusals = refusals;
  EXPECT_EQ(location.details().at("refusals").dump(),
            R"([{"code":"os error 2","count":3,"firstAfterMs":0},{"code":"os error 111","count":1,"firstAfterMs":120}])");
  // Comparing the dumped text pins the order of the keys and the defaults as well as the values.
  // lastRefusal stays null because only the refusals list was filled in.
  EXPECT_EQ(location.details().dump(),
            R"({"process":"app","waitedMs":0,"attempts":0,"lastRefusal":null,"stalled":false,"stuck":false,)"
            R"("refusals":[{"code":"os error 2","count":3,"firstAfterMs":0},{"code":"os error 111","count":1,"firstAfterMs":120}],)"
            R"("reporter":"","socket":"","location":""})");
}

TEST_F(CrashReporterConnect, ALocationTooDeepForASocketStartsNoReporter) {
  // The 110-letter component alone is longer than the 103 bytes a socket path may have, whatever
  // the temporary directory is called.
  const fs::path deep = dir_.path() / std::string(110, 'd');
  // The stand-in would exit with 3 if it were started; nothing may be started at all.
  auto failure = failed(options_for(deep, {"exit", "3"}));
  EXPECT_EQ(failure.skipped, std::vector<std::string>{"temp"});
  EXPECT_TRUE(failure.unanswered.empty());
  auto event = only_report();
  EXPECT_EQ(event.message, kNoLocation);
  EXPECT_EQ(event.data.dump(),
            R"({"process":"app","packaged":null,"connectedAt":null,"skippedTooLong":["temp"],"locations":[]})");
}

TEST_F(CrashReporterConnect, AReporterThatCannotBeStartedIsReportedWithItsCause) {
  ConnectOptions options = options_for(dir_.path(), {});
  // The private directory is empty, so starting this file fails with ENOENT, the "os error 2"
  // looked for in the cause below.
  options.executable = dir_.path() / "no-such-reporter";
  auto failure = failed(options);
  EXPECT_EQ(failure.kind, ConnectFailure::Kind::kNotStarted);
  auto event = only_report();
  EXPECT_EQ(event.message, kNotStarted);
  EXPECT_NE(event.data.at("cause").get<std::string>().find("(os error 2)"), std::string::npos) << event.data;
  EXPECT_EQ(event.data.at("process"), "app");
}

TEST_F(CrashReporterConnect, AReporterThatExitsIsReportedWithItsExitCodeAndItsSocketRemoved) {
  auto failure = failed(options_for(dir_.path(), {"bind-exit", "3"}));
  ASSERT_EQ(failure.unanswered.size(), 1u);
  const Unanswered& location = failure.unanswered[0];
  EXPECT_EQ(location.reporter, "exit code 3");
  // Describes the socket file as connect found it. The file itself is gone by the time connect
  // returns, as the check below shows.
  EXPECT_EQ(location.socket, "socket");
  EXPECT_FALSE(location.stalled);
  EXPECT_EQ(location.location, "temp");
  EXPECT_GE(location.attempts, 1u);
  expect_no_socket_left();
  auto event = only_report();
  EXPECT_EQ(event.message, kExited);
  EXPECT_EQ(event.data.at("locations").size(), 1u);
}

TEST_F(CrashReporterConnect, AReporterThatNeverBindsIsTriedUntilTheWindowEnds) {
  ConnectOptions options = options_for(dir_.path(), {"never-bind"});
  options.attempt_window = 300ms;
  auto failure = failed(options);
  ASSERT_EQ(failure.unanswered.size(), 1u);
  const Unanswered& location = failure.unanswered[0];
  EXPECT_GE(location.waited_ms, 300);
  EXPECT_GE(location.attempts, 2u);
  // With no socket file ever made, each attempt fails with ENOENT, so they all merge into one
  // entry whose count equals the number of attempts.
  ASSERT_EQ(location.refusals.size(), 1u);
  EXPECT_EQ(location.refusals[0].code, "os error 2");
  EXPECT_EQ(location.refusals[0].count, location.attempts);
  EXPECT_EQ(location.last_refusal, "os error 2");
  EXPECT_EQ(location.reporter, "running");
  EXPECT_EQ(location.socket, "missing");
  EXPECT_FALSE(location.stalled);
  expect_no_socket_left();
  EXPECT_EQ(only_report().message, kNotAccepted);
}

TEST_F(CrashReporterConnect, AReporterThatNeverAnswersIsKilledAtTheDeadline) {
  ConnectOptions options = options_for(dir_.path(), {"silent"});
  options.deadline = 1s;
  auto failure = failed(options);
  ASSERT_EQ(failure.unanswered.size(), 1u);
  EXPECT_TRUE(failure.unanswered[0].stalled);
  expect_no_socket_left();
  auto event = only_report();
  EXPECT_EQ(event.message, kStalled);
  EXPECT_EQ(event.data.at("locations")[0].at("stalled"), true);
}

// Reads the messages the serving stand-in wrote, waiting (boundedly) for `count` of them.
std::vector<std::string> received(const fs::path& file, std::size_t count) {
  std::vector<std::string> lines;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    // Each pass reads the whole file again from its start, so the lines of the previous pass must
    // go or they would be counted twice. After 60 s the lines found so far are returned, and the
    // caller's size check reports the shortfall.
    lines.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(20ms);
  }
  return lines;
}

TEST_F(CrashReporterConnect, AttachingReplaysTagsUserAndStoredBreadcrumbsThenForwardsNewOnes) {
  const fs::path messages = dir_.path() / "messages";
  // A descriptor the application left inheritable (a lock, say) never reaches the reporter.
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);
  auto connected = connect(options_for(dir_.path(), {"serve", messages.string()}));
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->label, "temp");
  EXPECT_TRUE(connected->unanswered.empty());

  (void)production::establish_installation_id(dir_.path() / "data", nullptr, [](const fs::path& file, std::string_view bytes) {
    std::ofstream(file) << bytes;
    return Result<void, OsError>();
  });
  const std::string id = production::installation_id().value();
  // The ring keeps what earlier tests recorded; the replay ends with these two.
  record("before", json::Value{{"n", 1}});
  record("before", json::Value{{"n", 2}});
  // Counted before attaching and before "after" is recorded, so it covers just the breadcrumbs
  // that are replayed.
  const std::size_t stored = breadcrumbs().size();
  attach_crash_reporter(connected->handle);
  record("after", json::Value{{"n", 3}});

  // Three tags and the user come first, then the stored breadcrumbs, then the one recorded after
  // attaching. With 2 stored that is 7 lines, the breadcrumbs at indexes 4, 5 and 6.
  auto lines = received(messages, 4 + stored + 1);
  // Detaches before the assertions, since a fatal one returns from the test and would leave this
  // reporter attached for the tests that follow.
  set_crash_reporter(nullptr);
  ASSERT_EQ(lines.size(), 4 + stored + 1);
  EXPECT_EQ(lines[0], R"(4 {"SetTag":["distribution","direct"]})");
  EXPECT_EQ(lines[1], R"(4 {"SetTag":["app.os","linux"]})");
  EXPECT_EQ(lines[2], R"(4 {"SetTag":["app.arch","x86_64"]})");
  EXPECT_EQ(lines[3], R"(4 {"SetUser":{"id":")" + id + R"("}})");
  const auto breadcrumb_data = [](const std::string& line) {
    EXPECT_EQ(line.substr(0, 2), "4 ");
    return json::parse(line.substr(2)).value().at("AddBreadcrumb").at("data");
  };
  EXPECT_EQ(breadcrumb_data(lines[4 + stored - 2]), (json::Value{{"n", 1}}));
  EXPECT_EQ(breadcrumb_data(lines[4 + stored - 1]), (json::Value{{"n", 2}}));
  EXPECT_EQ(breadcrumb_data(lines[4 + stored]), (json::Value{{"n", 3}}));
}

// An orderly exit says goodbye: the reporter ends at once and removes its socket. A connection
// that just ends (the application killed, or gone in a crash) leaves it serving, for its parent
// watch to end.
TEST_F(CrashReporterConnect, AGoodbyeEndsTheReporterAndAConnectionThatJustEndsLeavesItServing) {
  const fs::path messages = dir_.path() / "messages";
  const auto sockets = [this] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("ks-")) found.push_back(entry.path());
    }
    return found;
  };
  // Both rounds share the directory. The goodbye round must leave no socket behind, or the next
  // round would find two where it expects one.
  for (const bool goodbye : {true, false}) {
    SCOPED_TRACE(goodbye ? "goodbye" : "no goodbye");
    auto connected = connect(options_for(dir_.path(), {"serve", messages.string()}));
    ASSERT_TRUE(connected.ok());
    // Kept apart from the connection, as the process is waited for after the handle has been given
    // away.
    const int pid = connected->pid;
    ASSERT_GT(pid, 0);
    const std::vector<fs::path> socket = sockets();
    ASSERT_EQ(socket.size(), 1u);
    // Moved rather than copied, so that connected doesn't keep the connection open once the
    // attached handle is dropped below.
    attach_crash_reporter(std::move(connected->handle));
    if (goodbye) {
      dismiss_crash_reporter();
    } else {
      set_crash_reporter(nullptr);
    }
    if (goodbye) {
      // If the loop times out, status is still -1. Its low seven bits are set, so WIFEXITED is
      // false and the assertion below fails instead of reading a status that never came.
      int status = -1;
      for (auto until = std::chrono::steady_clock::now() + 60s;
           ::waitpid(pid, &status, WNOHANG) != pid && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(WIFEXITED(status)) << "the reporter did not end after the goodbye";
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(sockets().empty());
    } else {
      // Still serving: it answers the next connection of its parent.
      auto again = crash_kit::Client::connect(socket[0], 2500ms);
      EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().text);
      int status = 0;
      // With WNOHANG, 0 means that the child exists and has not ended; an exited reporter would
      // give its pid here.
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // SIGKILL gave the reporter no chance to remove its own socket.
      fs::remove(socket[0]);
    }
  }
}

}  // namespace
}  // namespace kestro::telemetry::crash_reporter

namespace kestro::telemetry::crash_kit {
namespace {

// The server in a thread of this process; it serves until the process ends.
void serve_in_background(const std::filesystem::path& socket, int parent) {
  // The path and the id are captured by value because the detached thread outlives the caller's
  // variables.
  std::thread([socket, parent] { (void)serve(socket, parent, ServerCallbacks{}); }).detach();
}

TEST(CrashKit, TheSocketIsTheUsersAloneAndOnlyTheParentIsAnswered) {
  crash_reporter::PrivateDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    int parent;
    bool answered;
  };
  // Server and client both live in this process, so its own pid makes the client count as the
  // parent, while 1 makes it a stranger.
  for (const Case c : {Case{"stranger", 1, false}, Case{"parent", static_cast<int>(::getpid()), true}}) {
    const std::filesystem::path socket = dir.path() / c.name;
    serve_in_background(socket, c.parent);
    // The server binds on its own thread: try again while nothing listens yet (no socket file,
    // or one that refuses).
    const auto not_listening = [](const Result<std::unique_ptr<Client>, ConnectError>& r) {
      // On Linux 2 is ENOENT, before the bind, and 111 is ECONNREFUSED, between bind and listen.
      // Any other result, such as the server turning the client away, ends the retries and is
      // judged below.
      return !r.ok() && (r.error().text == "os error 2" || r.error().text == "os error 111");
    };
    auto client = Client::connect(socket, std::chrono::seconds(60));
    // At most 3000 pauses of 20 ms, about 60 s in all, for the server thread to start listening.
    for (int attempt = 0; attempt < 3000 && not_listening(client); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      client = Client::connect(socket, std::chrono::seconds(60));
    }
    EXPECT_EQ(client.ok(), c.answered) << c.name;
    if (!c.answered) {
      ASSERT_FALSE(client.ok());
      EXPECT_TRUE(client.error().refused);
    }
    struct stat info {};
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
  }
}

}  // namespace
}  // namespace kestro::telemetry::crash_kit

namespace kestro::telemetry::crash_reporter {
namespace {

// Keeps what the scope messages did, one line per call.
class RecordingSink final : public ScopeSink {
 public:
  std::vector<std::string> calls;
  void add_breadcrumb(Breadcrumb b) override {
    // An absent message is written as "-", and the time as whole milliseconds since the epoch, so
    // a test can compare one string per call.
    calls.push_back("breadcrumb " + b.category + " " + b.message.value_or("-") + " " + level_name(b.level) + " " +
                    b.data.dump() + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(b.timestamp.time_since_epoch()).count()));
  }
  void set_user(std::optional<ReportUser> user) override { calls.push_back("user " + (user ? user->id : "null")); }
  void set_tag(std::string_view key, std::optional<std::string> value) override {
    calls.push_back("tag " + std::string(key) + " " + value.value_or("null"));
  }
  void set_extra(std::string_view key, std::optional<json::Value> value) override {
    calls.push_back("extra " + std::string(key) + " " + (value ? value->dump() : "null"));
  }
};

TEST(CrashReporterScopeMessages, TheFourFormsChangeTheScopeAndAnythingElseIsIgnored) {
  struct Case {
    std::string body;
    std::string call;  // "" when ignored
  };
  // The timestamp 1700000000.25 is in seconds and arrives as 1700000000250 ms. A breadcrumb with
  // just a category gets level info, empty data and time 0. The ignored bodies include an object
  // with two otherwise valid keys, which must not be applied even in part.
  const Case cases[] = {
      {R"({"SetTag":["app.os","linux"]})", "tag app.os linux"},
      {R"({"SetTag":["app.os",null]})", "tag app.os null"},
      {R"({"SetUser":{"id":"8c1f"}})", "user 8c1f"},
      {R"({"SetUser":null})", "user null"},
      {R"({"SetExtra":["k",{"a":[1]}]})", R"(extra k {"a":[1]})"},
      {R"({"SetExtra":["k",null]})", "extra k null"},
      {R"({"AddBreadcrumb":{"timestamp":1700000000.25,"type":"default","category":"startup","message":"m","data":{"step":"x"},"level":"warning"}})",
       R"(breadcrumb startup m warning {"step":"x"} 1700000000250)"},
      {R"({"AddBreadcrumb":{"category":"c"}})", "breadcrumb c - info {} 0"},
      // Malformed or unknown: nothing happens.
      {"", ""},
      {"not json", ""},
      {R"({"SetTag":["k",1]})", ""},
      {R"({"SetTag":["k"]})", ""},
      {R"({"SetTag":"k"})", ""},
      {R"({"SetUser":{"name":"x"}})", ""},
      {R"({"AddBreadcrumb":{"level":"loud"}})", ""},
      {R"({"AddBreadcrumb":{"data":[1]}})", ""},
      {R"({"SetTag":["a","b"],"SetUser":null})", ""},
      {R"({"RemoveEverything":true})", ""},
      {R"(["SetTag","k","v"])", ""},
      {"{\"SetTag\":[\"k\",\"\xff\"]}", ""},
      {std::string(200, '[') + std::string(200, ']'), ""},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    // The return value has to agree with the effect: true exactly when the sink was called, which
    // the next check compares call by call.
    EXPECT_EQ(apply_scope_message(c.body, sink), !c.call.empty()) << c.body;
    EXPECT_EQ(sink.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.body;
  }
}

TEST(CrashReporterParentWatch, AnAdoptedProcessOrAParentAlreadyGoneStopsTheWaitAtOnce) {
  // A poll of an hour: only returning without polling passes.
  wait_for_parent_exit(1, std::chrono::hours(1));
  // An id that isn't this process's parent looks the same as a parent that ended before the watch
  // began.
  wait_for_parent_exit(static_cast<int>(::getppid()) + 1, std::chrono::hours(1));
}

TEST(CrashReporterParentWatch, TheReporterEndsWithStatusZeroAfterTheGracePeriodOnceItsParentIsGone) {
  // This runner adopts the orphaned reporter, so that it can wait for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of the reporter. If the middle process fails early, its
  // exit then closes the last write end, and the read below gets end of file instead of blocking.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const fs::path executable = reporter_double();
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // The application: starts the reporter, waits until it watches, hands its id over and ends.
    int ready[2];
    // Left inheritable on purpose: the write end must survive into the reporter, which gets its
    // number as the last argument.
    if (::pipe(ready) != 0) ::_exit(1);
    std::string ready_fd = std::to_string(ready[1]);
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("orphan"), const_cast<char*>("300"),
                    ready_fd.data(), nullptr};
    pid_t reporter = -1;
    // The forked child leaves through _exit on each path, so the runner's exit handlers and
    // buffered output are not run a second time.
    if (::posix_spawn(&reporter, executable.c_str(), nullptr, nullptr, argv, environ) != 0) ::_exit(1);
    ::close(ready[1]);
    char byte = 0;
    // Waits for the byte the reporter writes once its watch is set up. The reporter takes its
    // parent's id from getppid itself; were this process gone by then, it would watch the runner
    // that adopted it and not end.
    if (::read(ready[0], &byte, 1) != 1) ::_exit(1);
    (void)!::write(pipe_fds[1], &reporter, sizeof reporter);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t reporter = -1;
  ASSERT_EQ(::read(pipe_fds[0], &reporter, sizeof reporter), static_cast<ssize_t>(sizeof reporter));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  const auto parent_gone = std::chrono::steady_clock::now();
  // Possible only because this runner is the subreaper: when the middle process ended, the
  // reporter became its child.
  ASSERT_EQ(::waitpid(reporter, &status, 0), reporter);
  EXPECT_GE(std::chrono::steady_clock::now() - parent_gone, std::chrono::milliseconds(300));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestro::telemetry::crash_reporter

namespace kestro::telemetry::crash_reporter {
namespace {

TEST(CrashReporterScopeMessages, TheReportersEventsCarryWhatTheMessagesSetAndNotWhatTheyRemoved) {
  // Declared before the client, so the server is still up while the client is destroyed.
  testing::IngestServer ingest;
  SentryClient client(ingest.options());
  auto scope = client_scope(client);
  const char* messages[] = {
      R"({"SetTag":["distribution","direct"]})",
      R"({"SetTag":["gone","soon"]})",
      R"({"SetTag":["gone",null]})",
      R"({"SetUser":{"id":"first"}})",
      R"({"SetUser":null})",
      R"({"SetUser":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
      R"({"SetExtra":["event.process","crash-reporter"]})",
      R"({"SetExtra":["kept",{"n":1}]})",
      R"({"SetExtra":["dropped",2]})",
      R"({"SetExtra":["dropped",null]})",
      R"({"AddBreadcrumb":{"timestamp":1700000000.5,"type":"default","category":"startup","level":"info"}})",
  };
  // The order of the messages counts: "gone" and "dropped" are set and then removed, and the user
  // is set, cleared and set again, so only the last id may show up.
  for (const char* message : messages) EXPECT_TRUE(apply_scope_message(message, *scope)) << message;
  Event event;
  event.message = "m";
  // The scope also holds a "kept" extra, {"n":1}. The event's own value must win, while
  // "event.process", which it lacks, is added from the scope.
  event.other["extra"] = json::Value{{"kept", "the event's own"}};
  // The EventScope passed along is empty, so the tags, user and breadcrumb checked below can come
  // only from the messages applied above.
  client.capture_event(std::move(event), EventScope{});
  // The event has to be delivered before the server's requests are read.
  ASSERT_TRUE(client.flush(std::chrono::seconds(30)));

  const auto events = ingest.payloads("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("tags").dump(), R"({"distribution":"direct"})");
  EXPECT_EQ(events[0].at("user").dump(), R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(events[0].at("extra").dump(), R"({"kept":"the event's own","event.process":"crash-reporter"})");
  ASSERT_EQ(events[0].at("breadcrumbs").at("values").size(), 1u);
  EXPECT_EQ(events[0].at("breadcrumbs").at("values")[0].at("category"), "startup");
}

}  // namespace
}  // namespace kestro::telemetry::crash_reporter
