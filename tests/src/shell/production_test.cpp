// Error reporting at start-up: the client's options in both process roles, the installation
// identity, the end of the session at exit and the front end's `telemetry_configuration`.
#include "src/telemetry/production.h"
#include "src/shell/diagnostics.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/deployment/deployment.h"
#include "src/names/version.h"
#include "src/shell/process_modes.h"
#include "base/files/fault_injection.h"
#include "src/storage/local_storage.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/settings/temp_directory.h"
#include "tests/src/telemetry/ingest_server.h"
#include "tests/support/forked_child.h"

namespace kestro::telemetry::production {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps every call in order, repeated ones too, so a user set twice shows up as two entries.
class RecordingScope final : public ReporterScope {
 public:
  void set_tag(std::string_view key, std::string_view value) override {
    tags.emplace_back(std::string(key), std::string(value));
  }
  void set_user(const ReportUser& user) override { users.push_back(user); }

  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<ReportUser> users;
};

using settings::testing::read_text;
using settings::testing::write_text;

// The data directory is not created here, so a first launch has to make it along with the file.
// Each test gets its own temporary directory and a recording client that is installed before the
// test body runs.
class InstallationIdentity : public ::testing::Test {
 protected:
  fs::path directory() const { return temp_.path() / "data" / "app.kestro.test"; }
  fs::path file() const { return directory() / kInstallationIdFile; }

  settings::testing::TempDirectory temp_;
  std::shared_ptr<RecordingClient> reports_ = std::make_shared<RecordingClient>();
  ClientGuard installed_{reports_};
  RecordingScope scope_;
};

TEST_F(InstallationIdentity, TheFirstLaunchMakesTheIdAndLaterLaunchesReadIt) {
  const auto made = establish_installation_id(directory(), &scope_, storage::create_new_atomic);
  ASSERT_TRUE(made.has_value());
  const std::string text = read_text(file());
  // 32 hexadecimal digits and 4 hyphens make 36, so the file holds the id without a line end.
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text, *made);
  EXPECT_EQ(codec::Uuid::parse(text)->version(), 4);
  EXPECT_EQ(codec::Uuid::parse(text)->to_string(), text);
  // After the id is established, the process-wide getter returns it too.
  EXPECT_EQ(installation_id(), made);

  RecordingScope next_launch;
  // A fresh scope stands for the next process. The ids are random, so an equal one can only have
  // come from the file.
  EXPECT_EQ(establish_installation_id(directory(), &next_launch, storage::create_new_atomic), made);
  ASSERT_EQ(scope_.users.size(), 1u);
  EXPECT_EQ(scope_.users[0].id, *made);
  ASSERT_EQ(next_launch.users.size(), 1u);
  EXPECT_EQ(next_launch.users[0].id, *made);
  EXPECT_TRUE(reports_->events().empty());
}

TEST_F(InstallationIdentity, AcceptsOtherSpellingsOfTheIdWithoutRewritingTheFile) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* content : {"67e55044-10b1-426f-9247-bb680e5fe0c8\n", "  67E55044-10B1-426F-9247-BB680E5FE0C8\r\n",
                              "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e5504410b1426f9247bb680e5fe0c8",
                              "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    // The turns share one directory, and each write replaces the spelling of the turn before.
    fs::create_directories(directory());
    write_text(file(), content);
    RecordingScope scope;
    EXPECT_EQ(establish_installation_id(directory(), &scope, storage::create_new_atomic), id) << content;
    ASSERT_EQ(scope.users.size(), 1u);
    EXPECT_EQ(scope.users[0].id, id);
    // The caller gets the lower-case hyphenated form, while the file keeps its spaces, braces or
    // capitals byte for byte.
    EXPECT_EQ(read_text(file()), content);
  }
  EXPECT_TRUE(reports_->events().empty());
}

TEST_F(InstallationIdentity, FailuresAreReportedOnceAndLeaveNoUserAndTheFileAsItWas) {
  struct Case {
    const char* name;
    // Puts the directory and the file into the broken state that the launch will meet.
    std::function<void(const fs::path& directory, const fs::path& file)> prepare;
    const char* message_start;
  };
  // The second case makes a directory under the file's own name, so reading it gives EISDIR, which
  // is error 21 on Linux. The third puts a file where the directory should go, so the directory
  // cannot be created.
  const Case cases[] = {
      {"not a UUID",
       [](const fs::path& dir, const fs::path& file) {
         fs::create_directories(dir);
         write_text(file, "not-an-id\n");
       },
       "invalid UUID"},
      {"unreadable",
       [](const fs::path&, const fs::path& file) { fs::create_directories(file); },
       "could not read diagnostics-installation-id: Is a directory (os error 21)"},
      {"no directory",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir.parent_path());
         write_text(dir, "a file where the directory belongs");
       },
       "could not create the data directory: "},
  };
  for (const Case& c : cases) {
    settings::testing::TempDirectory temp;
    const fs::path dir = temp.path() / "data" / "app.kestro.test";
    const fs::path file = dir / kInstallationIdFile;
    c.prepare(dir, file);
    // Just the first case leaves a regular file whose content can be compared afterwards. In the
    // other two the name is a directory or cannot exist.
    const bool file_was_regular = fs::is_regular_file(file);
    const std::string before = file_was_regular ? read_text(file) : "";
    // The cases share one client, so without this the count of one report would include those of
    // earlier cases.
    reports_->clear();
    RecordingScope scope;

    EXPECT_EQ(establish_installation_id(dir, &scope, storage::create_new_atomic), std::nullopt) << c.name;
    EXPECT_TRUE(scope.users.empty()) << c.name;
    const auto reports = reports_->events();
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].operation, kIdentityOperation);
    EXPECT_EQ(reports[0].level, Level::error);
    // A prefix test, because the rest of the message may depend on the system's error text.
    EXPECT_EQ(reports[0].message.rfind(c.message_start, 0), 0u) << c.name << ": " << reports[0].message;
    // The report carries no extra data; the cause is in its message alone.
    EXPECT_EQ(reports[0].data, json::Value::object());
    if (file_was_regular) {
      EXPECT_EQ(read_text(file), before) << c.name;
    }
  }
}

// Where a writer killed while making the id stops; see KillWhileCreatingLeavesNoFileOrTheWholeId.
enum class Stop { kBeforeFlush, kBeforeRename, kAfterRename };

// Each turn forks a launch, stops it at one point of the atomic write, kills it there and then
// starts another launch on what is left on disk.
TEST_F(InstallationIdentity, KillWhileCreatingLeavesNoFileOrTheWholeId) {
  const std::pair<const char*, Stop> stops[] = {
      {"written, before the flush", Stop::kBeforeFlush},
      {"flushed, before the rename", Stop::kBeforeRename},
      {"renamed, before the folder flush", Stop::kAfterRename},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    settings::testing::TempDirectory temp;
    const fs::path dir = temp.path() / "data";
    const fs::path file = dir / kInstallationIdFile;
    // A forked child has just the thread that called fork, so a lock held by another thread would
    // never be released in it.
    if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forks from a process that runs threads";
    const auto deadline = test_support::ForkedChild::Clock::now() + test_support::kChildPatience;

    // A first launch that stops at `stop`, says so and waits for its kill.
    test_support::ForkedChild launch([&, stop = stop](int out) {
      // Tells the parent that the point is reached and then never returns. The loop matters
      // because pause() comes back after a handled signal.
      auto halt = [out] {
        test_support::ForkedChild::send(out, "stopped\n");
        for (;;) ::pause();
      };
      files::testing::Faults faults;
      // The hook also runs for the flush of a folder. The flag leaves that one out, so this stop
      // is at the flush of the file's content.
      faults.before_sync = [&](bool directory) {
        if (!directory && stop == Stop::kBeforeFlush) halt();
      };
      // Comparing the target keeps renames to other names from stopping the child.
      faults.before_rename = [&](const fs::path&, const fs::path& to) {
        if (to == file && stop == Stop::kBeforeRename) halt();
      };
      faults.after_rename = [&](const fs::path&, const fs::path& to) {
        if (to == file && stop == Stop::kAfterRename) halt();
      };
      // Installed inside the child, so the hooks do not touch the parent, which later runs its own
      // launch without faults.
      files::testing::FaultScope scope(std::move(faults));
      (void)establish_installation_id(dir, nullptr, storage::create_new_atomic);
      // Reached when no hook halted. The parent would then read "finished" instead of "stopped"
      // and the test would fail, so a stop that is never hit cannot pass unnoticed.
      test_support::ForkedChild::send(out, "finished\n");
    });
    ASSERT_EQ(launch.read_until("\n", deadline), "stopped\n") << launch.error();
    // Until the rename, the id's name does not exist: there is no moment with an empty file.
    EXPECT_EQ(fs::exists(file), stop == Stop::kAfterRename);
    ASSERT_EQ(launch.kill_and_reap(deadline), "");

    const std::string left = fs::exists(file) ? read_text(file) : "";
    if (stop == Stop::kAfterRename) {
      // Once the name exists the content must be complete: 36 characters, never a part of them.
      ASSERT_EQ(left.size(), 36u);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    // The next launch goes on without a report: with the id that was made, or with a new one.
    reports_->clear();
    RecordingScope next_launch;
    // Whatever the killed writer left in the folder must not keep this launch from getting an id.
    const auto id = establish_installation_id(dir, &next_launch, storage::create_new_atomic);
    ASSERT_TRUE(id.has_value());
    if (!left.empty()) {
      // An id that reached its final name is kept. In the two earlier stops there is nothing to
      // compare with, and a new id is made.
      EXPECT_EQ(*id, left);
    }
    EXPECT_EQ(read_text(file), *id);
    EXPECT_TRUE(reports_->events().empty());
  }
}

TEST_F(InstallationIdentity, ASecondCreatorKeepsTheIdOfTheFirst) {
  // The other launch's file appears between our check and our rename, in another spelling.
  const std::string first = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  files::testing::Faults faults;
  faults.before_rename = [&](const fs::path&, const fs::path& to) {
    // The existence check makes the hook write once, so it never overwrites a file that is already
    // there.
    if (to == file() && !fs::exists(file())) write_text(file(), first);
  };
  files::testing::FaultScope scope(std::move(faults));

  // The creation finds the name taken and must not replace the file. The launch then reads the
  // other one's id and returns it in lower case, without counting the lost race as an error.
  EXPECT_EQ(establish_installation_id(directory(), &scope_, storage::create_new_atomic),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(read_text(file()), first);
  ASSERT_EQ(scope_.users.size(), 1u);
  EXPECT_EQ(scope_.users[0].id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_TRUE(reports_->events().empty());
}

TEST_F(InstallationIdentity, AnIdFileThatIsNoRegularFileIsReportedWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::string_view refusal;
  };
  // Opening a pipe for reading can wait for a writer that never comes, and /dev/zero never ends.
  // Both must be refused by the kind of file, before any attempt to read an id.
  const Case cases[] = {
      {"named pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       kFileNotRegular},
      {"link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       kFileIsSymbolicLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::testing::TempDirectory temp;
    const fs::path file = temp.path() / kInstallationIdFile;
    c.make(file);
    // symlink_status looks at the link itself. Following it would give the type of /dev/zero.
    const auto type = fs::symlink_status(file).type();
    // In a child: before the guard, the pipe blocked start-up for ever.
    if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forks from a process that runs threads";
    // Reports recorded in the child stay in the child's memory, so the result comes back as text:
    // the id or "no id", followed by each report.
    const std::string outcome = test_support::run_in_child([&] {
      reports_->clear();
      const auto id = establish_installation_id(temp.path(), nullptr, storage::create_new_atomic);
      std::string text = id ? "id " + *id : std::string("no id");
      for (const auto& report : reports_->events()) {
        text += "; " + report.operation + ": " + report.message;
      }
      return text;
    });
    EXPECT_EQ(outcome, "no id; diagnostics_identity: could not read diagnostics-installation-id: " +
                           std::string(c.refusal));
    // The refused entry is still the same kind, so it was not replaced by a new id file.
    EXPECT_EQ(fs::symlink_status(file).type(), type);
  }
}

TEST(TelemetryConfiguration, AnswersTheFrontEndsSettingsInOrder) {
  const json::Value reply = telemetry_configuration();
  const json::Value expected = {{"enabled", true},
                                {"release", "kestro@" + std::string(names::kVersion)},
                                {"environment", "production"},
                                {"dsn", std::string(appconfig::deployment().error_reporting_dsn)},
                                {"os", "linux"},
                                {"arch", "x86_64"},
                                {"distribution", "direct"}};
  // Comparing the serialised texts checks the order of the keys as well as their values.
  EXPECT_EQ(reply.dump(), expected.dump());
}

// ---- the client as start-up builds it

TEST(StartupClient, TakesItsOptionsFromTheDeploymentAndTheProcessRole) {
  for (bool crash_reporter : {false, true}) {
    const SentryOptions options = app::production::client_options(crash_reporter);
    EXPECT_EQ(options.dsn, appconfig::deployment().error_reporting_dsn);
    // Checks that the deployment's DSN can be parsed, and not merely that it was copied into the
    // options.
    EXPECT_TRUE(parse_dsn(options.dsn).ok());
    EXPECT_EQ(options.release, "kestro@" + std::string(names::kVersion));
    EXPECT_EQ(options.environment, "production");
    EXPECT_EQ(options.sample_rate, 1.0);
    EXPECT_EQ(options.max_breadcrumbs, 1000u);
    EXPECT_EQ(options.shutdown_timeout, 2s);
    EXPECT_TRUE(options.before_send && options.before_breadcrumb);
    // Session tracking is the one option here that depends on the role: on in the application, off
    // in the crash reporter.
    EXPECT_EQ(options.auto_session_tracking, !crash_reporter);
  }
}

// What the started client sends, in the application process and in the crash reporter's.
TEST(StartupClient, SendsTheScopeTagsAndASessionOnlyInTheApplicationProcess) {
  for (bool crash_reporter : {false, true}) {
    testing::IngestServer ingest;
    SentryOptions options = app::production::client_options(crash_reporter);
    // Just the destination and transport are taken from the test server. Everything else stays as
    // start-up sets it, so the tags, the release and the sessions below are the production ones.
    const SentryOptions loopback = ingest.options();
    options.dsn = loopback.dsn;
    options.http = loopback.http;
    options.proxy = loopback.proxy;
    {
      auto reporting = app::production::start(std::move(options));
      ASSERT_EQ(current_client(), reporting->client());
      report("startup_op", "NETWORK_UNAVAILABLE", json::Value::object());
      // The session is ended before the flush, so that its last update is among what the flush
      // sends.
      end_session();
      ASSERT_TRUE(flush());
    }
    const auto events = ingest.payloads("event");
    ASSERT_EQ(events.size(), 1u);
    // The first three tags come from start-up and "operation" from the report. The text comparison
    // also fixes their order.
    EXPECT_EQ(events[0].at("tags").dump(),
              R"({"distribution":"direct","app.os":"linux","app.arch":"x86_64","operation":"startup_op"})");
    EXPECT_EQ(events[0].at("release"), "kestro@" + std::string(names::kVersion));
    std::vector<std::string> statuses;
    for (const json::Value& session : ingest.payloads("session")) statuses.push_back(session.at("status"));
    if (crash_reporter) {
      EXPECT_TRUE(statuses.empty());
    } else {
      // Two updates with the session still "ok" come before the closing "exited". The crash
      // reporter runs the same steps and sends none, even though end_session() is called there
      // too.
      EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "ok", "exited"}));
    }
  }
}

TEST(StartupClient, TheCrashReporterRoleIsTheEnvironmentVariableWhateverItsValue) {
  ::unsetenv(app::production::kCrashReporterVariable);
  // The variable is removed first, since the test may have inherited it from its own environment.
  EXPECT_FALSE(app::production::is_crash_reporter_process());
  ::setenv(app::production::kCrashReporterVariable, "", 1);
  // An empty value still selects the role: being set is what counts, not the content.
  EXPECT_TRUE(app::production::is_crash_reporter_process());
  ::unsetenv(app::production::kCrashReporterVariable);
}

}  // namespace
}  // namespace kestro::telemetry::production
