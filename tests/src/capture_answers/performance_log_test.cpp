/*
 * Checks the performance log, from the keys added to an event down to the bytes on disk.
 * PerformanceLog::append passes an event to telemetry and, between initialize and close, also to a
 * file with one JSON object per line. The write tests skip that queue and call
 * append_performance_event_to_path directly. Fixture tests must call finish before they read the
 * file, since queued work writes the lines. The file-size limit, umask and capabilities outlive a
 * single call, so the tests that change them also put them back.
 */
#include "src/capture_answers/performance_log.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "src/names/version.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

using namespace std::chrono_literals;
using test_support::TempFolder;

// Keeps the object's own order, so comparing with a list checks where a key stands as well as that
// it is there.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// A last line without its line feed gets a marker, so it cannot pass for a whole one: "a\nb" gives
// "a" and "b<no line feed>". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(PerformanceEvents, CarryTheEnvelopeAndReportFailedWork) {
  auto client = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed(client);
  PerformanceLog log;  // never set up: the events reach telemetry only

  // The writer's keys go at the end, or stay where the event has them already.
  log.append(json::Value::parse(R"({"schemaVersion":1,"eventType":"listen_startup","processId":"old","ms":4})"));
  const auto crumbs = client->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  const auto& crumb = crumbs[0];
  EXPECT_EQ(crumb.category, "ai.performance");
  // processId keeps its third place although its value is replaced; only the missing keys are
  // added at the end.
  EXPECT_EQ(keys(crumb.data),
            (std::vector<std::string>{"schemaVersion", "eventType", "processId", "ms", "appVersion", "buildMode"}));
  EXPECT_EQ(crumb.data.at("processId"), static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(crumb.data.at("appVersion"), std::string(names::kVersion));
  EXPECT_EQ(crumb.data.at("buildMode"), "release");
  EXPECT_TRUE(client->events().empty());

  struct Case {
    const char* event;
    bool reported;
  };
  // An event is reported when its status is "error" or its outcome is a string other than
  // "success". A null outcome counts as none, and a failed status wins over a successful outcome.
  const std::vector<Case> cases = {
      {R"({"eventType":"capture_ocr","status":"error"})", true},
      {R"({"eventType":"capture_ocr","status":"ok"})", false},
      {R"({"eventType":"ai_request","outcome":"success"})", false},
      {R"({"eventType":"ai_request","outcome":"error"})", true},
      {R"({"eventType":"ai_request","outcome":"cancelled"})", true},
      {R"({"eventType":"ai_request","outcome":null})", false},
      {R"({"eventType":"ai_request","status":"error","outcome":"success"})", true},
      {R"({"eventType":"telemetry_initialized"})", false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's events, so the count below belongs to this event alone.
    client->clear();
    log.append(json::Value::parse(c.event));
    const auto events = client->events();
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u) << c.event;
    if (!c.reported) continue;
    EXPECT_EQ(events[0].level, telemetry::Level::error);
    // The operation is the same for every reported event, capture_ocr included.
    EXPECT_EQ(events[0].operation, "ai_request") << c.event;
    EXPECT_EQ(events[0].message, "AI processing failed");
    EXPECT_EQ(events[0].data.at("buildMode"), "release") << "the whole event, envelope included";
  }
}

// A log written on a runtime of the test's own.
class PerformanceLogFile : public ::testing::Test {
 protected:
  // Can be called again after finish: emplace destroys the old runtime before building the new
  // one, so the log must be closed by then.
  void start() {
    runtime_.emplace(async::RuntimeOptions{.async_threads = 1});
    auto path = log_.initialize(folder_.path() / "data", *runtime_);
    ASSERT_TRUE(path.ok()) << path.error();
    path_ = *path;
  }
  // Lets the queued writes end; nothing is written after this.
  void finish() { ASSERT_TRUE(log_.close(10s)); }
  // Also closes the log when a failed assertion ended the test before finish, while the runtime
  // still exists.
  void TearDown() override { (void)log_.close(10s); }

  TempFolder folder_;
  std::optional<async::Runtime> runtime_;
  PerformanceLog log_;
  std::filesystem::path path_;
};

TEST_F(PerformanceLogFile, StartsWithTheSetupEventAndAppendsLines) {
  log_.append(json::Value::parse(R"({"eventType":"before setup"})"));
  start();
  EXPECT_EQ(path_, folder_.path() / "data" / "ai-performance.jsonl");
  log_.append(json::Value::parse(R"({"schemaVersion":1,"eventType":"ocr_warmup","status":"ok"})"));
  finish();
  log_.append(json::Value::parse(R"({"eventType":"after exit"})"));

  const auto lines = lines_of(test_support::read_text(path_));
  // Only the setup event and ocr_warmup are in the file: the events appended before initialize and
  // after close are not written.
  ASSERT_EQ(lines.size(), 2u);
  const auto first = json::Value::parse(lines[0]);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"schemaVersion", "eventType", "timestampUnixMs", "processId",
                                                   "appVersion", "buildMode"}));
  EXPECT_EQ(first["eventType"], "telemetry_initialized");
  EXPECT_GT(first["timestampUnixMs"].get<std::int64_t>(), 0);
  // The prefix stops before the process id, which differs from run to run.
  EXPECT_EQ(lines[1].rfind(R"({"schemaVersion":1,"eventType":"ocr_warmup","status":"ok","processId":)", 0), 0u)
      << lines[1];
}

TEST(PerformanceLogWrite, StartsTheFileAfreshOnceItHoldsTwoMebibytes) {
  TempFolder folder;
  const auto path = folder.path() / "ai-performance.jsonl";
  const json::Value event = json::Value::parse(R"({"eventType":"next"})");
  struct Case {
    std::size_t size;
    std::size_t expected;
  };
  const std::string line = "{\"eventType\":\"next\"}\n";
  // The limit is compared with the size before the write. One byte below it, the 21-byte line is
  // still appended, giving 2,097,172 bytes; at exactly 2,097,152 the old content goes and only the
  // line remains.
  for (const Case c : {Case{2'097'151, 2'097'151 + line.size()}, Case{2'097'152, line.size()}}) {
    test_support::write_text(path, std::string(c.size - 1, 'x') + "\n");
    ASSERT_TRUE(append_performance_event_to_path(path, event).ok());
    const std::string text = test_support::read_text(path);
    EXPECT_EQ(text.size(), c.expected) << c.size;
    EXPECT_TRUE(text.ends_with(line)) << c.size;
  }
}

TEST(PerformanceLogWrite, AWriteThatStopsShortLeavesNoTornLine) {
  TempFolder folder;
  const auto path = folder.path() / "ai-performance.jsonl";
  const std::string earlier = "{\"eventType\":\"earlier\"}\n";
  test_support::write_text(path, earlier);
  const json::Value event = json::Value::parse(R"({"eventType":"next","padding":"0123456789"})");

  // A file-size limit a few bytes past the end makes the system write only those bytes.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ would end the test process; ignored, the write fails with an
  // error instead.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // The earlier line is 24 bytes, so the limit is 32 and only 8 bytes of the new line fit. Only
  // the soft limit is lowered, which lets the process raise it again.
  tight.rlim_cur = earlier.size() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const Status cut = append_performance_event_to_path(path, event);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(test_support::read_text(path), earlier) << "the torn piece is cut back off";
  ASSERT_TRUE(append_performance_event_to_path(path, event).ok());
  EXPECT_EQ(test_support::read_text(path), earlier + json::write_compact(event) + "\n");
}

// The log is only ever written as a regular file of its own, made private: whatever was put in its
// place in the data folder is replaced, and what it pointed to stays as it was.
TEST(PerformanceLogWrite, WritesOnlyARegularFileOfItsOwn) {
  TempFolder folder;
  const auto path = folder.path() / "ai-performance.jsonl";
  const auto outside = folder.path() / "elsewhere.txt";
  // Above the log's limit, so that an event written through it would cut it.
  const std::string kept(3 * 1024 * 1024, 'k');
  const json::Value event = json::Value::parse(R"({"eventType":"next"})");
  const std::string line = "{\"eventType\":\"next\"}\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a symbolic link", [&] { std::filesystem::create_symlink(outside, path); }},
      {"a second name of another file", [&] { std::filesystem::create_hard_link(outside, path); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  // With this mask a file created with the usual 0666 would end up as 0644, so the 0600 expected
  // below must come from the writer itself.
  const mode_t mask = ::umask(022);
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    // Written anew for each case, so damage done in one does not show up in the next.
    test_support::write_text(outside, kept);
    c.plant();
    // Run apart, so that a write that waits for a reader of the pipe ends the case as a failure.
    auto writing = std::async(std::launch::async, [&] { return append_performance_event_to_path(path, event); });
    if (writing.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the write waits";
      // Opening a pipe for writing blocks until it has a reader. This non-blocking open supplies
      // one, so the stuck write can end; otherwise the wait below would hang.
      const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      writing.wait();
      ::close(reader);
      continue;
    }
    EXPECT_TRUE(writing.get().ok()) << c.name;
    struct stat info {};
    // lstat looks at the name itself; stat would follow a symbolic link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(info.st_nlink, 1u) << c.name;
    EXPECT_EQ(test_support::read_text(path), line) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of text.
    EXPECT_TRUE(test_support::read_text(outside) == kept) << c.name << ": the file it pointed to changed";
  }
  ::umask(mask);
}

// Clears the capabilities that let root write any file from the calling thread's effective set
// (the threads it starts inherit it), so that a file's mode holds for root too; restored at the end.
class FileModesHold {
 public:
  // Only the effective set is reduced. The capabilities stay permitted, which is what lets the
  // destructor raise them again.
  FileModesHold() {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FileModesHold() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  // Process id 0 means the calling thread. This version of the interface uses two data blocks,
  // hence the arrays of two; the three capabilities cleared are all in the first.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST_F(PerformanceLogFile, AReadOnlyFileIsToldOnStandardErrorAndTheCallerGoesOn) {
  FileModesHold modes;
  ASSERT_TRUE(modes.ok());
  start();  // the runtime's threads start from here, without the capabilities
  // The first round only creates the file, which is then made read-only for the second.
  finish();
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  const std::string before = test_support::read_text(path_);

  ::testing::internal::CaptureStderr();
  start();
  log_.append(json::Value::parse(R"({"eventType":"capture_ocr","status":"ok"})"));
  log_.append(json::Value::parse(R"({"eventType":"capture_ocr","status":"ok"})"));
  // Closing waits for the queued writes, so their messages are all out before the capture ends.
  finish();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[autopilot] could not write performance event: Permission denied (os error 13)\n";
  EXPECT_EQ(err, line + line + line) << "the setup event and both events";
  EXPECT_EQ(test_support::read_text(path_), before);
}

}  // namespace
}  // namespace kestro::capture_answers
