// A real crash, end to end: the test build of the application (crash_main.cpp) starts its crash
// reporter and segfaults in crash_here_for_the_test; the reporter captures it with ptrace and
// sends a "fatal" event with the minidump attached to a loopback ingestion service; a debugger
// (lldb, an independent reader of the format) shows a backtrace through the crashing function;
// the dump file is gone afterwards, and it never held the application's environment. Where the system does not permit ptrace, the reporter's
// report of that arrives instead (the second test provokes it here by tracing the application
// itself).
//
// Environment: KESTRO_CRASH_APP (the test build), KESTRO_LLDB (the debugger).
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/telemetry/ingest_server.h"
#include "tests/support/eventually.h"

extern char** environ;

namespace kestro::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::IngestServer;
using testing::ReceivedItem;
using test_support::eventually;
namespace fs = std::filesystem;

// Whether this process may trace a process of its own; the refusal's text when it may not (a
// restrictive ptrace policy, a sandbox): the reporter could not trace its application either.
std::optional<std::string> ptrace_refusal() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::optional<std::string> refusal;
  if (::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0) refusal = std::strerror(errno);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, __WALL);
  return refusal;
}

std::vector<std::filesystem::path> dumps_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error); !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().extension() == ".dmp") found.push_back(it->path());
  }
  return found;
}

std::string run_and_read(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

// The test build of the application, its private runtime folder, and the reporter it leaves
// behind (adopted by this process, which ends it).
class CrashingApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* app = std::getenv("KESTRO_CRASH_APP");
    ASSERT_NE(app, nullptr) << "KESTRO_CRASH_APP names the test build of the application";
    app_ = app;
    if (auto refusal = ptrace_refusal()) {
      GTEST_SKIP() << "ptrace is not permitted here (" << *refusal << "): the crash reporter cannot capture a crash";
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    runtime_ = scratch_ / "runtime";
    std::filesystem::create_directory(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    authority_ = scratch_ / "authority.pem";
    std::ofstream(authority_) << test_support::test_pki().ca_pem;
    // The reporter outlives the crashed application by its grace period: it is adopted here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    // Every process left (the reporter) is ended and reaped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      int parent = 0;
      if (close == std::string::npos || std::sscanf(line.c_str() + close + 2, "%*c %d", &parent) != 1) continue;
      if (parent == ::getpid()) ::kill(std::stoi(name), SIGKILL);
    }
    int status = 0;
    while (::waitpid(-1, &status, __WALL) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code ignored;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
  }

  pid_t start(const IngestServer& ingest) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("_CRASH_REPORTER_SERVER=")) environment.emplace_back(text);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    environment.push_back("KESTRO_TEST_DSN=" + ingest.dsn());
    environment.push_back("KESTRO_TEST_CA=" + authority_.string());
    environment.push_back(std::string("KESTRO_AUDIT_PLANTED_TOKEN=") + kPlantedToken);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = app_;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }

  // The application's end: its wait status, or nothing when it is still running after `limit`.
  static std::optional<int> ended(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool done = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) return std::nullopt;
    return status;
  }

  // A secret in the application's environment, as users keep provider keys there.
  static constexpr char kPlantedToken[] = "sk-kestro-planted-4c1e97d2b85a3f60";

  std::string app_;
  std::filesystem::path scratch_;
  std::filesystem::path runtime_;
  std::filesystem::path authority_;
};

TEST_F(CrashingApplication, ASegfaultBecomesAFatalEventWithAMinidumpADebuggerReadsAndTheDumpIsGone) {
  IngestServer ingest;
  const pid_t app = start(ingest);
  ASSERT_GT(app, 0);
  const std::optional<int> status = ended(app, 120s);
  ASSERT_TRUE(status) << "the application neither crashed nor ended";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "the application ended with status " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), SIGSEGV) << "the application dies by its own signal";

  std::optional<ReceivedItem> event;
  std::optional<ReceivedItem> dump;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& envelope : ingest.envelopes()) {
          const auto attachments = envelope.of_type("attachment");
          const auto events = envelope.of_type("event");
          if (!attachments.empty() && !events.empty()) {
            event = events.front();
            dump = attachments.front();
            return true;
          }
        }
        return false;
      },
      60s))
      << "no event with an attachment arrived";
  EXPECT_EQ(event->payload.at("level"), "fatal");
  EXPECT_FALSE(event->payload.contains("extra") && event->payload.at("extra").contains("event.process"))
      << "the crash is the application's, not the reporter's own";
  EXPECT_EQ(dump->header.at("attachment_type"), "event.minidump");
  const std::string filename = dump->header.at("filename").get<std::string>();
  EXPECT_TRUE(filename.ends_with(".dmp")) << filename;
  EXPECT_EQ(dump->header.at("length").get<std::size_t>(), dump->bytes.size());
  ASSERT_TRUE(dump->bytes.starts_with("MDMP"));
  // The process's environment stays out of it.
  EXPECT_EQ(dump->bytes.find(kPlantedToken), std::string::npos) << "the planted environment variable was sent";
  EXPECT_EQ(dump->bytes.find("KESTRO_TEST_DSN=" + ingest.dsn()), std::string::npos) << "the service key was sent";

  // The debugger opens what was sent and unwinds the crashed thread through the crashing function.
  const std::filesystem::path received = scratch_ / "received.dmp";
  std::ofstream(received, std::ios::binary) << dump->bytes;
  const char* lldb = std::getenv("KESTRO_LLDB");
  const std::string backtrace =
      run_and_read(std::string(lldb != nullptr ? lldb : "lldb") + " --batch --no-lldbinit -c " + received.string() +
                   " -o 'thread list' -o 'bt all' 2>&1");
  EXPECT_NE(backtrace.find("crash_here_for_the_test"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("main"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("SIGSEGV"), std::string::npos) << backtrace;

  // The reporter's socket (it serves on until its grace period ends) is the user's alone, in a
  // private folder under the runtime folder.
  std::vector<fs::path> sockets;
  for (const auto& entry : fs::recursive_directory_iterator(runtime_)) {
    if (entry.path().filename().string().starts_with("ks-")) sockets.push_back(entry.path());
  }
  ASSERT_EQ(sockets.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::lstat(sockets[0].c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sockets[0].parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(sockets[0].filename().string().size(), 15u);

  // Sent, so deleted: it held the process's memory.
  EXPECT_TRUE(eventually([&] { return dumps_under(runtime_).empty(); }, 15s)) << "a minidump was left behind";
}

TEST_F(CrashingApplication, WhereTheReporterMayNotTraceTheCrashIsReportedWithoutADumpAndTheAppStillDies) {
  IngestServer ingest;
  const pid_t app = start(ingest);
  ASSERT_GT(app, 0);
  // A process has one tracer: while this test traces the application, its reporter may not.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, app, nullptr, nullptr), 0) << std::strerror(errno);
  // The traced thread's signals stop it here first; each is handed on unchanged.
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    int got = 0;
    const pid_t which = ::waitpid(app, &got, __WALL | WNOHANG);
    if (which == 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ASSERT_EQ(which, app) << std::strerror(errno);
    if (WIFEXITED(got) || WIFSIGNALED(got)) {
      status = got;
    } else if (WIFSTOPPED(got)) {
      const int signal = (got >> 16) != 0 ? 0 : WSTOPSIG(got);
      ::ptrace(PTRACE_CONT, app, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
  }
  ASSERT_TRUE(status) << "the application neither crashed nor ended";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "the application ended with status " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), SIGSEGV);

  std::optional<json::Value> report;
  ASSERT_TRUE(eventually(
      [&] {
        for (const json::Value& event : ingest.payloads("event")) {
          if (event.value("message", "") == "The crash could not be written as a minidump") {
            report = event;
            return true;
          }
        }
        return false;
      },
      60s))
      << "no report of the missed crash arrived";
  const json::Value& data = report->at("contexts").at("operation");
  EXPECT_NE(data.at("cause").get<std::string>().find("ptrace is not permitted"), std::string::npos) << data;
  EXPECT_EQ(data.at("signal"), SIGSEGV);
  EXPECT_TRUE(ingest.payloads("attachment").empty());
  EXPECT_TRUE(dumps_under(runtime_).empty());
}

}  // namespace
}  // namespace kestro::telemetry
