// Crash capture in parts: the crash handler of a forked process against a server of this runner,
// the minidump writer on a live process, and the minidump's way to the ingestion service. The
// whole road, with a debugger reading the dump, is tests/app/crash_test.cpp.
#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/telemetry/crash_kit.h"
#include "src/telemetry/crash_reporter.h"
#include "src/telemetry/minidump.h"
#include "tests/src/telemetry/ingest_server.h"

namespace kestro::telemetry {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests crash capture on real processes: forked children that die of a signal or wait to be
// dumped, and a local server in place of the ingestion service. The handler test lets a child
// crash while a thread of the runner serves its socket, then compares what the server was told
// with how the child ended. The writer tests dump a live child and read the file back at the byte
// offsets of the minidump format. The last test follows a dump file through the sender until it is
// deleted. Tests that need files keep them in a temporary folder removed at the end of its scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kestro-capture-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern holds the real name afterwards. On failure
    // path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // This overload reports a failed removal through the error code; an exception leaving a
    // destructor would end the program.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Learns whether tracing is permitted here by trying it on a throwaway child, and gives the
// system's error text if it is not, so that the dump tests can skip themselves. The child is
// killed and reaped either way.
std::optional<std::string> ptrace_refusal() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::optional<std::string> refusal;
  // errno is read at once, before the kill and the wait can change it.
  if (::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0) refusal = std::strerror(errno);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, __WALL);
  return refusal;
}

// Whether `pid` has not ended yet (an ended child is left unreaped).
bool still_running(pid_t pid) {
  // With WNOHANG, waitid succeeds and leaves si_pid at 0 when the child has not ended. An error,
  // as for a child that is already reaped, counts as not running.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// ---- The crash handler

enum class Fault { kNullWrite, kAbort, kRaiseFpe, kRaiseBus, kTrap };

// An address nothing is mapped at, hidden from the compiler.
volatile std::uintptr_t unmapped = 16;

// Ends the process by the signal that belongs to the fault. The exit with 72 is reached only if
// that signal did not kill it.
[[noreturn]] void crash_by(Fault fault) {
  switch (fault) {
    case Fault::kNullWrite:
      *reinterpret_cast<volatile int*>(unmapped) = 1;
      break;
    case Fault::kAbort:
      std::abort();
    case Fault::kRaiseFpe:
      ::raise(SIGFPE);
      break;
    case Fault::kRaiseBus:
      ::raise(SIGBUS);
      break;
    case Fault::kTrap:
      // Runs an instruction that x86-64 processors reject, so the signal expected for it is SIGILL
      // and not SIGTRAP.
      __builtin_trap();
  }
  ::_exit(72);
}

// The child connects, attaches the handler and crashes. The server's callback records the request
// and looks whether the child is still there before it releases it. The child must then end by the
// original signal, so a handler that swallowed it or called exit would fail the test.
TEST(CrashHandler, EachCrashSignalIsReportedAndTheProcessDiesOfItOnlyOnceTheReporterAnswered) {
  struct Case {
    const char* name;
    Fault fault;
    int signal;
  };
  const Case cases[] = {
      {"segfault", Fault::kNullWrite, SIGSEGV}, {"abort", Fault::kAbort, SIGABRT}, {"fpe", Fault::kRaiseFpe, SIGFPE},
      {"bus", Fault::kRaiseBus, SIGBUS},        {"trap", Fault::kTrap, SIGILL},
  };
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    const fs::path socket = dir.path() / c.name;
    const pid_t child = ::fork();
    if (child == 0) {
      // Tries until the server below listens.
      for (int attempt = 0; attempt < 6000; ++attempt) {
        auto client = crash_kit::Client::connect(socket, 60s);
        if (client.ok()) {
          // The exit codes tell the stages apart in the failure message below: 70 for no
          // connection, 71 for a handler that was not attached, 72 for a fault that was survived.
          if (!(*client)->attach_crash_handler().ok()) ::_exit(71);
          crash_by(c.fault);
        }
        // 6000 pauses of 10 ms give the server a minute to appear, since the child is forked
        // before the server's thread is started.
        std::this_thread::sleep_for(10ms);
      }
      ::_exit(70);
    }
    ASSERT_GT(child, 0);

    struct Seen {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<crash_kit::CrashRequest> request;
      int from = 0;
      bool waiting = false;  // the process was still there, waiting for the answer
    };
    // Shared with the callback, because the detached server thread may still use it after this
    // round of the loop is over or an assertion has left the test.
    auto seen = std::make_shared<Seen>();
    crash_kit::ServerCallbacks callbacks;
    callbacks.on_crash = [seen](const crash_kit::CrashRequest& request, int pid, const std::function<void()>& release) {
      {
        // Held across the pause and the check, so the test cannot see the request before waiting
        // has been set.
        std::lock_guard lock(seen->mutex);
        seen->request = request;
        seen->from = pid;
        // Give a process that did not wait time to die first.
        std::this_thread::sleep_for(200ms);
        seen->waiting = still_running(pid);
      }
      seen->changed.notify_all();
      // Answers the child, so it must come after the check above: once released, the child goes on
      // to die.
      release();
    };
    // Detached, so that a server that does not return cannot hang the test. It works on its own
    // copies of the path, the pid and the callbacks.
    std::thread([socket, child, callbacks] { (void)crash_kit::serve(socket, child, callbacks); }).detach();

    int status = 0;
    // A child that did not wait for the answer would be reaped here during the callback's pause;
    // still_running then finds no such child and waiting stays false.
    ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, 60s, [&] { return seen->request.has_value(); })) << c.name;
    EXPECT_TRUE(seen->waiting) << c.name;
    EXPECT_EQ(seen->from, child) << c.name;
    EXPECT_EQ(seen->request->pid, child) << c.name;
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(seen->request->tid, child) << c.name << ": the main thread crashed";
    EXPECT_EQ(seen->request->signal, c.signal) << c.name;
    EXPECT_NE(seen->request->gregs[REG_RIP], 0u) << c.name;
    EXPECT_NE(seen->request->gregs[REG_RSP], 0u) << c.name;
    EXPECT_EQ(seen->request->has_fpregs, 1u) << c.name;
    // The address is known for this fault alone: 16, the value of unmapped.
    if (c.fault == Fault::kNullWrite) {
      EXPECT_EQ(seen->request->fault_address, 16u);
    }
  }
}

// The policy text and the capability bits are passed in, so the cases run without touching the
// system's own setting. An empty text, 0 and 1 do not restrict; 2 restricts unless the process has
// the capability; 3 restricts even with it.
TEST(CrashHandler, IsNotAttachedWhereTheSystemsPtracePolicyWouldKeepTheReporterOut) {
  // CAP_SYS_PTRACE is capability number 19 on Linux, hence bit 19 of the mask.
  constexpr std::uint64_t kSysPtrace = std::uint64_t{1} << 19;
  struct Case {
    const char* scope;
    std::uint64_t capabilities;
    bool restricted;
  };
  for (const Case& c : {Case{"", 0, false}, Case{"0\n", 0, false}, Case{"1\n", 0, false}, Case{"2\n", 0, true},
                        Case{"2\n", kSysPtrace, false}, Case{"3\n", kSysPtrace, true}}) {
    const auto restriction = crash_kit::ptrace_restriction(c.scope, c.capabilities);
    EXPECT_EQ(restriction.has_value(), c.restricted) << "scope " << c.scope << " capabilities " << c.capabilities;
    if (restriction) {
      EXPECT_NE(restriction->find("ptrace is not permitted"), std::string::npos) << *restriction;
    }
  }
}

// ---- The minidump writer

std::uint32_t u32(const std::string& bytes, std::size_t at) {
  // Copied because a field in the dump need not be aligned for its type. The caller keeps at + 4
  // within the bytes.
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
std::uint64_t u64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The dump's streams: type -> (size, offset).
std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> streams_of(const std::string& dump) {
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> found;
  // The header holds the number of streams at byte 8 and the offset of their directory at byte 12.
  // A directory entry has 12 bytes, for type, size and offset, so the entry with index 2 starts at
  // directory + 24.
  const std::uint32_t streams = u32(dump, 8);
  const std::uint32_t directory = u32(dump, 12);
  for (std::uint32_t i = 0; i < streams; ++i) {
    found[u32(dump, directory + 12 * i)] = {u32(dump, directory + 12 * i + 4), u32(dump, directory + 12 * i + 8)};
  }
  return found;
}

// Linux shows a thread as a folder named by its id, so the names convert straight to numbers.
std::set<int> tasks_of(pid_t pid) {
  std::set<int> tids;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    tids.insert(std::stoi(entry.path().filename().string()));
  }
  return tids;
}

// A forked copy of this runner with two more threads, all waiting; it answers on `pong` whenever
// it reads a byte from `ping`, which shows that it runs on.
class WaitingProcess {
 public:
  // Returns once the child has sent its first byte, which it does after starting both threads, so
  // a listing of its tasks then finds all three. If a pipe, the fork or that byte fails, pid() is
  // -1, which the tests check first.
  WaitingProcess() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      for (int i = 0; i < 2; ++i) std::thread([] { for (;;) ::pause(); }).detach();
      char byte = 0;
      if (::write(from_child[1], "r", 1) != 1) ::_exit(1);
      while (::read(to_child[0], &byte, 1) == 1) {
        if (::write(from_child[1], "p", 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ping_ = to_child[1];
    pong_ = from_child[0];
    char ready = 0;
    // If the child ends early, the read gives 0 bytes instead of blocking, because this side has
    // closed its own copy of the write end.
    if (::read(pong_, &ready, 1) != 1) pid_ = -1;
  }
  ~WaitingProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, __WALL);
    }
    ::close(ping_);
    ::close(pong_);
  }
  pid_t pid() const { return pid_; }
  // Sends one byte and waits for its answer. A child held stopped could not answer, so true shows
  // that the writer has let it go.
  bool answers() const {
    char byte = 0;
    return ::write(ping_, "?", 1) == 1 && ::read(pong_, &byte, 1) == 1 && byte == 'p';
  }

 private:
  pid_t pid_ = -1;
  int ping_ = -1;
  int pong_ = -1;
};

TEST(Minidump, HoldsEveryThreadItsStackTheModulesWithBuildIdsAndTheExceptionAndLetsTheProcessGoOn) {
  if (auto refusal = ptrace_refusal()) GTEST_SKIP() << "ptrace is not permitted here (" << *refusal << ")";
  ScratchDir dir;
  WaitingProcess process;
  ASSERT_GT(process.pid(), 0);
  ASSERT_TRUE(process.answers());
  const std::set<int> tasks = tasks_of(process.pid());
  ASSERT_EQ(tasks.size(), 3u);

  // A crash of a thread that is not the process's: every thread's registers come from ptrace.
  crash_kit::CrashRequest crash;
  crash.pid = process.pid();
  crash.tid = 0;
  crash.signal = SIGSEGV;
  crash.code = 1;
  crash.fault_address = 0xdead;
  auto written = minidump::write(crash, process.pid(), dir.path());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->parent_path(), dir.path());
  EXPECT_EQ(written->extension(), ".dmp");
  struct stat info {};
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  // A dump holds memory of the process, so just its owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Let go of: it runs on.
  EXPECT_TRUE(process.answers());

  const std::string dump = read_file(*written);
  // 32 bytes is the size of the minidump header, which streams_of reads next.
  ASSERT_GE(dump.size(), 32u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  auto found = streams_of(dump);
  for (std::uint32_t type : {minidump::kThreadListStream, minidump::kModuleListStream, minidump::kMemoryListStream,
                             minidump::kExceptionStream, minidump::kSystemInfoStream, minidump::kMiscInfoStream,
                             minidump::kLinuxMapsStream}) {
    // Asked before found[type] is used, as that would add an empty entry for a missing stream and
    // hide its absence.
    ASSERT_TRUE(found.contains(type)) << type;
    EXPECT_LE(found[type].second + found[type].first, dump.size()) << type;
  }

  // Every thread, each with its registers and the stack its stack pointer is in.
  const std::uint32_t threads = found[minidump::kThreadListStream].second;
  ASSERT_EQ(u32(dump, threads), 3u);
  std::set<int> listed;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Thread entries of 48 bytes follow a count of 4 bytes, so the third starts at threads + 4 +
    // 96. Within an entry the id is at 0, the stack's start at 24 and its size at 32, the
    // context's size at 40 and its offset at 44.
    const std::size_t thread = threads + 4 + 48 * i;
    listed.insert(static_cast<int>(u32(dump, thread)));
    const std::uint64_t stack_start = u64(dump, thread + 24);
    const std::uint32_t stack_size = u32(dump, thread + 32);
    // The size of the AMD64 register context. Its flags are at byte 48, the stack pointer at 152
    // and the instruction pointer at 248.
    ASSERT_EQ(u32(dump, thread + 40), 1232u);
    const std::uint32_t context = u32(dump, thread + 44);
    EXPECT_EQ(u32(dump, context + 48) & 0x00100007u, 0x00100007u) << "control, integer and segment registers";
    const std::uint64_t rsp = u64(dump, context + 152);
    const std::uint64_t rip = u64(dump, context + 248);
    EXPECT_NE(rip, 0u);
    EXPECT_GT(stack_size, 0u);
    EXPECT_LE(stack_start, rsp);
    EXPECT_LT(rsp, stack_start + stack_size);
  }
  EXPECT_EQ(listed, tasks);

  // This runner's executable among the modules, with its build id.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string self_code_id;
  for (const json::Value& image : elf_debug_images()) {
    if (image.at("code_file") == self) self_code_id = image.at("code_id").get<std::string>();
  }
  ASSERT_FALSE(self_code_id.empty());
  const std::uint32_t modules = found[minidump::kModuleListStream].second;
  bool self_found = false;
  for (std::uint32_t i = 0; i < u32(dump, modules); ++i) {
    // Module entries have 108 bytes and also follow a 4-byte count. The name's offset is at 20,
    // and the size and offset of the record with the build id are at 76 and 80.
    const std::size_t module = modules + 4 + 108 * i;
    const std::uint32_t name = u32(dump, module + 20);
    std::string path;
    // A name is UTF-16 behind its length in bytes, and its low bytes are enough for an ASCII path.
    // A length of 8 gives four characters, read at name + 4, 6, 8 and 10.
    for (std::uint32_t k = 0; k < u32(dump, name) / 2; ++k) path.push_back(static_cast<char>(dump[name + 4 + 2 * k]));
    if (path != self) continue;
    self_found = true;
    const std::uint32_t cv_size = u32(dump, module + 76);
    const std::uint32_t cv = u32(dump, module + 80);
    ASSERT_GT(cv_size, 4u);
    // Four marker bytes come before the raw build id, so the digits below start at byte 4. A
    // record of 24 bytes thus gives 20 bytes of id, or 40 digits.
    EXPECT_EQ(dump.substr(cv, 4), "LEpB");
    std::string hex;
    for (std::uint32_t k = 4; k < cv_size; ++k) {
      char byte[3];
      // Without the cast a byte such as 0xe3 would be widened with its sign where char is signed,
      // printing ffffffe3 cut to ff.
      std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(dump[cv + k]));
      hex += byte;
    }
    EXPECT_EQ(hex, self_code_id);
  }
  EXPECT_TRUE(self_found) << self;

  const std::uint32_t exception = found[minidump::kExceptionStream].second;
  // The thread id and padding fill the stream's first 8 bytes; the exception record after them has
  // its code at 8 and its address at 24.
  EXPECT_EQ(u32(dump, exception + 8), static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_EQ(u64(dump, exception + 24), 0xdeadu);
  // The architecture is a 16-bit field at the start of the stream, so the upper half of the word
  // is masked off.
  EXPECT_EQ(u32(dump, found[minidump::kSystemInfoStream].second) & 0xffff, 9u) << "AMD64";
  EXPECT_EQ(u32(dump, found[minidump::kMiscInfoStream].second + 8), static_cast<std::uint32_t>(process.pid()));
}

TEST(Minidump, AProcessThatCannotBeTracedGivesAFailureAndNoFile) {
  if (auto refusal = ptrace_refusal()) GTEST_SKIP() << "ptrace is not permitted here (" << *refusal << ")";
  ScratchDir dir;
  WaitingProcess process;
  ASSERT_GT(process.pid(), 0);
  // A process has one tracer at a time: while this runner traces it, the writer may not.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, process.pid(), nullptr, nullptr), 0) << std::strerror(errno);
  crash_kit::CrashRequest crash;
  auto written = minidump::write(crash, process.pid(), dir.path());
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("ptrace is not permitted"), std::string::npos) << written.error();
  // The failure must leave nothing behind, not even a file that was begun.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A program started afresh (cat, waiting for input) with a planted argument and environment
// variable: its main thread's stack is shallow, so 64 KiB of it reach up to the strings the kernel
// put at its top. They stay out of the dump; the stack below them is there.
TEST(Minidump, LeavesOutTheArgumentsAndTheEnvironmentOfTheProcess) {
  if (auto refusal = ptrace_refusal()) GTEST_SKIP() << "ptrace is not permitted here (" << *refusal << ")";
  const std::string token = "kestro-planted-token-5f0c2d9e7a41";
  const std::string argument = "kestro-planted-argument-b83e61c4";
  ScratchDir dir;
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  // Built before the fork, so that the child needs no memory allocation between fork and execve,
  // where a lock held by another thread of the runner would stay locked.
  const std::string variable = "KESTRO_AUDIT_PLANTED_TOKEN=" + token;
  const pid_t cat = ::fork();
  if (cat == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    // This includes the child's copy of the input's write end. If cat kept it, closing the test's
    // end would not give cat an end of input, and the wait below would not return.
    for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
    char* const argv[] = {const_cast<char*>(argument.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
    ::execve("/bin/cat", argv, envp);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  // An echo: cat runs and waits for more.
  char echo = 0;
  // The dump must wait for the echo. Until execve has run, the child is a copy of this runner,
  // with the planted strings in its ordinary memory.
  ASSERT_EQ(::write(input[1], "e", 1), 1);
  ASSERT_EQ(::read(output[0], &echo, 1), 1);

  crash_kit::CrashRequest crash;
  crash.pid = cat;
  crash.signal = SIGSEGV;
  auto written = minidump::write(crash, cat, dir.path());
  ::close(input[1]);
  ::close(output[0]);
  // With its input closed, cat ends by itself. The result is checked after this, so that a failed
  // dump leaves no child behind.
  int status = 0;
  ::waitpid(cat, &status, 0);
  ASSERT_TRUE(written.ok()) << written.error();

  const std::string dump = read_file(*written);
  // The variable's name is sought as well as its value, so blanking the values alone would not
  // pass.
  for (const std::string& planted : {token, argument, std::string("KESTRO_AUDIT_PLANTED_TOKEN")}) {
    EXPECT_EQ(dump.find(planted), std::string::npos) << planted;
  }
  auto found = streams_of(dump);
  const std::uint32_t threads = found[minidump::kThreadListStream].second;
  ASSERT_EQ(u32(dump, threads), 1u);
  // The stack pointer must still lie in the saved range: the strings may not be kept out by
  // dropping the stack.
  const std::uint64_t stack_start = u64(dump, threads + 4 + 24);
  const std::uint32_t stack_size = u32(dump, threads + 4 + 32);
  const std::uint64_t rsp = u64(dump, u32(dump, threads + 4 + 44) + 152);
  EXPECT_LE(stack_start, rsp);
  EXPECT_LT(rsp, stack_start + stack_size);
}

// ---- The minidump's way out

TEST(CrashReporterMinidump, IsSentAsAFatalEventWithTheDumpAttachedAndThenDeleted) {
  testing::IngestServer ingest;
  SentryClient client(ingest.options());
  // Marks this client's events as the reporter's own. The event for the dump must go out without
  // the mark, as it speaks for the crashed process, and the event sent afterwards must have it
  // again.
  client.set_extra(crash_reporter::kProcessExtra, "crash-reporter");
  ScratchDir dir;
  const fs::path path = dir.path() / "0a1b2c.dmp";
  // The length is given because the text has a zero as its fifth byte, where a plain C string
  // would end.
  const std::string bytes = std::string("MDMP\0\1\2\n", 8) + "the crashed process's memory";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is sent.
  std::ofstream(path, std::ios::binary) << bytes;

  crash_reporter::send_minidump(client, path);
  EXPECT_FALSE(fs::exists(path)) << "the dump is deleted once sent";
  // The reporter's own later events still say whose they are.
  Event own;
  own.message = "own";
  client.capture_event(std::move(own), EventScope{});
  ASSERT_TRUE(client.flush(30s));

  const auto envelopes = ingest.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  // The event and the dump have to arrive in the same envelope, which ties the attachment to its
  // event.
  const auto events = envelopes[0].of_type("event");
  const auto attachments = envelopes[0].of_type("attachment");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(events[0].payload.at("level"), "fatal");
  EXPECT_FALSE(events[0].payload.contains("extra")) << events[0].payload.dump();
  EXPECT_EQ(attachments[0].header.at("attachment_type"), "event.minidump");
  EXPECT_EQ(attachments[0].header.at("filename"), "0a1b2c.dmp");
  // Compared as one condition, so that a mismatch does not print the binary content.
  EXPECT_TRUE(attachments[0].bytes == bytes);
  EXPECT_EQ(envelopes[1].of_type("event").at(0).payload.at("extra").dump(), R"({"event.process":"crash-reporter"})");
}

}  // namespace
}  // namespace kestro::telemetry
