// Error reporting at start-up: the client's options in both process roles, the installation
// identity, the end of the session at exit and the front end's `telemetry_configuration`.
#include "src/telemetry/production.h"
#include "src/shell/diagnostics.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/appconfig/deployment.h"
#include "src/shell/process_modes.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/settings/temp_directory.h"
#include "tests/src/telemetry/ingest_server.h"

namespace kestro::telemetry::production {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  const auto made = establish_installation_id(directory(), &scope_);
  ASSERT_TRUE(made.has_value());
  const std::string text = read_text(file());
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text, *made);
  EXPECT_EQ(codec::Uuid::parse(text)->version(), 4);
  EXPECT_EQ(codec::Uuid::parse(text)->to_string(), text);
  EXPECT_EQ(installation_id(), made);

  RecordingScope next_launch;
  EXPECT_EQ(establish_installation_id(directory(), &next_launch), made);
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
    fs::create_directories(directory());
    write_text(file(), content);
    RecordingScope scope;
    EXPECT_EQ(establish_installation_id(directory(), &scope), id) << content;
    ASSERT_EQ(scope.users.size(), 1u);
    EXPECT_EQ(scope.users[0].id, id);
    EXPECT_EQ(read_text(file()), content);
  }
  EXPECT_TRUE(reports_->events().empty());
}

TEST_F(InstallationIdentity, FailuresAreReportedOnceAndLeaveNoUserAndTheFileAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& directory, const fs::path& file)> prepare;
    const char* message_start;
  };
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
    const bool file_was_regular = fs::is_regular_file(file);
    const std::string before = file_was_regular ? read_text(file) : "";
    reports_->clear();
    RecordingScope scope;

    EXPECT_EQ(establish_installation_id(dir, &scope), std::nullopt) << c.name;
    EXPECT_TRUE(scope.users.empty()) << c.name;
    const auto reports = reports_->events();
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].operation, kIdentityOperation);
    EXPECT_EQ(reports[0].level, Level::error);
    EXPECT_EQ(reports[0].message.rfind(c.message_start, 0), 0u) << c.name << ": " << reports[0].message;
    EXPECT_EQ(reports[0].data, json::Value::object());
    if (file_was_regular) {
      EXPECT_EQ(read_text(file), before) << c.name;
    }
  }
}

TEST(TelemetryConfiguration, AnswersTheFrontEndsSettingsInOrder) {
  const json::Value reply = telemetry_configuration();
  const json::Value expected = {{"enabled", true},
                                {"release", "kestro@0.3.26"},
                                {"environment", "production"},
                                {"dsn", std::string(appconfig::deployment().error_reporting_dsn)},
                                {"os", "linux"},
                                {"arch", "x86_64"},
                                {"distribution", "direct"}};
  EXPECT_EQ(reply.dump(), expected.dump());
}

// ---- the client as start-up builds it

TEST(StartupClient, TakesItsOptionsFromTheDeploymentAndTheProcessRole) {
  for (bool crash_reporter : {false, true}) {
    const SentryOptions options = app::production::client_options(crash_reporter);
    EXPECT_EQ(options.dsn, appconfig::deployment().error_reporting_dsn);
    EXPECT_TRUE(parse_dsn(options.dsn).ok());
    EXPECT_EQ(options.release, "kestro@0.3.26");
    EXPECT_EQ(options.environment, "production");
    EXPECT_EQ(options.sample_rate, 1.0);
    EXPECT_EQ(options.max_breadcrumbs, 1000u);
    EXPECT_EQ(options.shutdown_timeout, 2s);
    EXPECT_TRUE(options.before_send && options.before_breadcrumb);
    EXPECT_EQ(options.auto_session_tracking, !crash_reporter);
  }
}

// What the started client sends, in the application process and in the crash reporter's.
TEST(StartupClient, SendsTheScopeTagsAndASessionOnlyInTheApplicationProcess) {
  for (bool crash_reporter : {false, true}) {
    testing::IngestServer ingest;
    SentryOptions options = app::production::client_options(crash_reporter);
    const SentryOptions loopback = ingest.options();
    options.dsn = loopback.dsn;
    options.http = loopback.http;
    options.proxy = loopback.proxy;
    {
      auto reporting = app::production::start(std::move(options));
      ASSERT_EQ(current_client(), reporting->client());
      report("startup_op", "NETWORK_UNAVAILABLE", json::Value::object());
      end_session();
      ASSERT_TRUE(flush());
    }
    const auto events = ingest.payloads("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("tags").dump(),
              R"({"distribution":"direct","app.os":"linux","app.arch":"x86_64","operation":"startup_op"})");
    EXPECT_EQ(events[0].at("release"), "kestro@0.3.26");
    std::vector<std::string> statuses;
    for (const json::Value& session : ingest.payloads("session")) statuses.push_back(session.at("status"));
    if (crash_reporter) {
      EXPECT_TRUE(statuses.empty());
    } else {
      EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "ok", "exited"}));
    }
  }
}

TEST(StartupClient, TheCrashReporterRoleIsTheEnvironmentVariableWhateverItsValue) {
  ::unsetenv(app::production::kCrashReporterVariable);
  EXPECT_FALSE(app::production::is_crash_reporter_process());
  ::setenv(app::production::kCrashReporterVariable, "", 1);
  EXPECT_TRUE(app::production::is_crash_reporter_process());
  ::unsetenv(app::production::kCrashReporterVariable);
}

}  // namespace
}  // namespace kestro::telemetry::production
