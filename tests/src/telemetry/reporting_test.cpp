#include "src/telemetry/reporting.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/codec/uuid.h"
#include "base/files/fault_injection.h"
#include "base/files/local_files.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/temp_folder.h"

namespace kestro::telemetry {
namespace {

using Strings = std::vector<std::string>;

class Reporting : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  ClientGuard installed_{client_};
};

TEST(Fingerprint, GroupsErrorCodesByCodeAndSentencesByOperation) {
  struct Case {
    const char* message;
    Strings expected;
  };
  const Case cases[] = {
      {"AUTH_REQUIRED", {"{{ default }}", "op", "AUTH_REQUIRED"}},
      {"AUTH_REQUIRED2", {"{{ default }}", "op", "AUTH_REQUIRED2"}},
      {"_9", {"{{ default }}", "op", "_9"}},
      {"", {"{{ default }}", "op"}},
      {"Could not save", {"{{ default }}", "op"}},
      {"AUTH-REQUIRED", {"{{ default }}", "op"}},
      {"AUTH_required", {"{{ default }}", "op"}},
      {"AUTH REQUIRED", {"{{ default }}", "op"}},
  };
  for (const Case& c : cases) EXPECT_EQ(fingerprint("op", c.message), c.expected) << c.message;
}

TEST_F(Reporting, ReportAndNoticeCarryLevelOperationFingerprintAndData) {
  report("sync_op", "NETWORK_UNAVAILABLE", json::Value{{"attempt", 2}, {"phase", "upload"}});
  notice("sync_op", "Started over", json::Value::object());
  auto events = client_->events_for("sync_op");
  ASSERT_EQ(events.size(), 2u);

  EXPECT_EQ(events[0].level, Level::error);
  EXPECT_EQ(events[0].message, "NETWORK_UNAVAILABLE");
  EXPECT_EQ(events[0].fingerprint, (Strings{"{{ default }}", "sync_op", "NETWORK_UNAVAILABLE"}));
  EXPECT_EQ(events[0].data.dump(), R"({"attempt":2,"phase":"upload"})");

  EXPECT_EQ(events[1].level, Level::info);
  EXPECT_EQ(events[1].fingerprint, (Strings{"{{ default }}", "sync_op"}));
}

TEST_F(Reporting, DataThatIsNotAnObjectLeavesTheOperationContextEmpty) {
  report("shape_op", "m", json::Value("just text"));
  report("shape_op", "m", json::Value::array({1, 2}));
  for (const auto& event : client_->events_for("shape_op")) {
    EXPECT_EQ(event.data, json::Value::object());
  }
}

TEST_F(Reporting, OutgoingDataIsScrubbedByNameAndByContent) {
  report("scrub_op", "m", json::Value{{"email", {{"a", 1}}}, {"note", "Bearer abc.def"}, {"n", 1}});
  auto events = client_->events_for("scrub_op");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, (json::Value{{"email", "[Filtered]"}, {"note", "[Filtered]"}, {"n", 1}}));
}

TEST_F(Reporting, NoticeOnceSendsEachPairOnlyOncePerProcess) {
  notice_once("once_op", "First", json::Value{{"k", 1}});
  notice_once("once_op", "First", json::Value{{"k", 2}});
  notice_once("once_op", "Second", json::Value::object());
  auto events = client_->events_for("once_op");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].fingerprint, (Strings{"once_op", "First"}));
  EXPECT_EQ(events[0].data, (json::Value{{"k", 1}}));
  EXPECT_EQ(events[1].message, "Second");
}

TEST_F(Reporting, TheFileLayersFallbacksAreNoticedOnceAndItsLostSourcesLogged) {
  test_support::TempFolder folder;
  files::testing::FaultScope faults({.rename = EXDEV, .remove = EACCES});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(files::write_atomic(folder.path() / "a", "1").ok());
  ASSERT_TRUE(files::write_atomic(folder.path() / "a", "2").ok());
  ASSERT_TRUE(files::move_file(folder.path() / "a", folder.path() / "b").ok());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  auto notices = client_->events_for("local_storage");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].message, "Replaced a file by copy after a cross-volume rename");
  EXPECT_EQ(notices[0].level, Level::info);
  EXPECT_EQ(notices[0].data, (json::Value{{"destination_existed", false}}));
  EXPECT_EQ(notices[1].message, "Moved a file by copy after a cross-volume rename");
  const std::string line = "Could not remove a moved file: Permission denied (os error 13)";
  EXPECT_EQ(stderr_text, line + "\n");
  auto logged = client_->events_for("native_callback");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, line);
}

TEST(ReportingWithoutClient, NoticeOnceStillRemembersThePair) {
  ASSERT_EQ(current_client(), nullptr);
  notice_once("early_op", "Before the client", json::Value::object());
  auto client = std::make_shared<RecordingClient>();
  ClientGuard installed(client);
  notice_once("early_op", "Before the client", json::Value::object());
  EXPECT_TRUE(client->events().empty());
}

TEST(ReportingWithoutClient, SendsAndRecordsNothingAndFlushFailsAtOnce) {
  ASSERT_EQ(current_client(), nullptr);
  const auto before = breadcrumbs().size();
  record("quiet", json::Value{{"x", 1}});
  report("quiet_op", "m", json::Value::object());
  EXPECT_EQ(breadcrumbs().size(), before);
  EXPECT_FALSE(flush());
}

TEST_F(Reporting, FlushWaitsThroughTheClientForTwoSeconds) {
  EXPECT_TRUE(flush());
  auto slow = std::make_shared<RecordingClient>(RecordingClient::Options{.flush_result = false});
  ClientGuard replaced(slow);
  EXPECT_FALSE(flush());
  EXPECT_EQ(client_->flush_requests(), std::vector<std::chrono::milliseconds>{kFlushTimeout});
  EXPECT_EQ(kFlushTimeout, std::chrono::seconds(2));
}

TEST_F(Reporting, LogErrorWritesStandardErrorAndReportsFileAndLine) {
  ::testing::internal::CaptureStderr();
  const unsigned line = __LINE__ + 1;
  log_error("Could not save window geometry before exit: disk full");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Could not save window geometry before exit: disk full\n");

  auto events = client_->events_for("native_callback");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::error);
  EXPECT_EQ(events[0].message, "Could not save window geometry before exit: disk full");
  ASSERT_EQ(events[0].data.size(), 2u);
  EXPECT_EQ(events[0].data.begin().key(), "file");
  EXPECT_NE(events[0].data["file"].get<std::string>().find("reporting_test.cpp"),
            std::string::npos);
  EXPECT_EQ(events[0].data["line"], line);
}

TEST(LogError, ScrubsItsStandardErrorLineLikeTheEventWithOrWithoutAClient) {
  const std::string message = "Could not open /home/bob/Documents/cv.pdf: Bearer abc.def";
  const std::string scrubbed = "Could not open ~/Documents/[Filtered]: [Filtered]";
  ASSERT_EQ(current_client(), nullptr);
  ::testing::internal::CaptureStderr();
  log_error(message);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), scrubbed + "\n");

  auto client = std::make_shared<RecordingClient>();
  ClientGuard installed(client);
  ::testing::internal::CaptureStderr();
  log_error(message);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), scrubbed + "\n");
  ASSERT_EQ(client->events_for("native_callback").size(), 1u);
  EXPECT_EQ(client->events_for("native_callback")[0].message, scrubbed);
}

TEST_F(Reporting, BreadcrumbsAreScrubbedKeptInTheRingAndForwarded) {
  struct Forwarded : CrashReporterLink {
    std::vector<Breadcrumb> received;
    void add_breadcrumb(const Breadcrumb& breadcrumb) override { received.push_back(breadcrumb); }
    void set_tag(std::string_view, std::string_view) override {}
    void set_user(const ReportUser&) override {}
  };
  auto link = std::make_shared<Forwarded>();
  set_crash_reporter(link);
  record("startup", json::Value{{"token", "abc"}, {"path", "/home/bob/x"}, {"step", "ready"}});
  record("startup", json::Value("not an object"));
  set_crash_reporter(nullptr);

  const json::Value expected{{"token", "[Filtered]"}, {"path", "~/x"}, {"step", "ready"}};
  auto kept = client_->breadcrumbs();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].category, "startup");
  EXPECT_EQ(kept[0].data, expected);
  EXPECT_EQ(kept[1].data, json::Value::object());
  EXPECT_EQ(breadcrumbs().back().data, json::Value::object());
  ASSERT_EQ(link->received.size(), 2u);
  EXPECT_EQ(link->received[0].data, expected);
}

// A crash reporter attaching while another thread records breadcrumbs gets each of them exactly
// once: replayed from the ring, or forwarded after it attached.
TEST_F(Reporting, ACrashReporterAttachingMeanwhileGetsEachBreadcrumbOnce) {
  // The ring is the process's: this run's breadcrumbs are told apart by their category.
  const std::string category = "attach_race_" + codec::Uuid::v4().to_simple_string();
  struct Counting : CrashReporterLink {
    explicit Counting(std::string category) : category(std::move(category)) {}
    const std::string category;
    std::mutex mutex;
    std::map<int, int> seen;
    void add_breadcrumb(const Breadcrumb& breadcrumb) override {
      if (breadcrumb.category != category) return;
      std::lock_guard lock(mutex);
      ++seen[breadcrumb.data["i"].get<int>()];
    }
    void set_tag(std::string_view, std::string_view) override {}
    void set_user(const ReportUser&) override {}
  };
  constexpr int kCrumbs = 400;  // fewer than the ring keeps: none is pushed out before the attach
  auto link = std::make_shared<Counting>(category);
  {
    std::jthread recorder([&category] {
      for (int i = 0; i < kCrumbs; ++i) record(category, json::Value{{"i", i}});
    });
    attach_crash_reporter(link);
  }
  set_crash_reporter(nullptr);

  std::lock_guard lock(link->mutex);
  ASSERT_EQ(link->seen.size(), static_cast<std::size_t>(kCrumbs));
  for (const auto& [i, times] : link->seen) EXPECT_EQ(times, 1) << "breadcrumb " << i;
}

TEST_F(Reporting, TheRingKeepsTheLastThousandBreadcrumbs) {
  for (int i = 0; i <= 1000; ++i) record("ring", json::Value{{"i", i}});
  auto ring = breadcrumbs();
  ASSERT_EQ(ring.size(), kBreadcrumbCapacity);
  EXPECT_EQ(ring.front().data["i"], 1);
  EXPECT_EQ(ring.back().data["i"], 1000);
}

TEST_F(Reporting, CaptureWithAThreadAttachesItAndTheAppState) {
  set_app_state_provider([] { return json::Value{{"stealthMode", false}}; });
  const json::Value thread{{"id", 7}, {"name", "main"}};
  capture("hang_op", "Main thread has not processed a watchdog probe", json::Value{{"ms", 1}}, false,
          thread, fingerprint("hang_op", "x y"));
  set_app_state_provider(nullptr);

  auto events = client_->events_for("hang_op");
  ASSERT_EQ(events.size(), 1u);
  const Event& event = events[0].event;
  EXPECT_EQ(event.threads, json::Value::array({thread}));
  ASSERT_EQ(event.contexts.size(), 2u);
  EXPECT_EQ(event.contexts.begin().key(), "app_state");
  EXPECT_EQ(event.contexts["app_state"], (json::Value{{"stealthMode", false}}));
}

TEST(PrepareEvent, RemovesTheServerNameAndScrubsTheWholeEvent) {
  Event event;
  event.message = "failed for /home/bob/Documents/cv.pdf";
  event.server_name = "alices-laptop";
  event.tags = {{"operation", "x"}};
  event.other = {{"request", {{"cookie", "s=1"}, {"url", "https://a.test/?code=9"}}}};
  auto prepared = prepare_event(event);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->server_name.has_value());
  EXPECT_EQ(prepared->message, "failed for ~/Documents/[Filtered]");
  EXPECT_EQ(prepared->other["request"],
            (json::Value{{"cookie", "[Filtered]"}, {"url", "https://a.test/[Filtered]"}}));
}

TEST(PrepareEvent, DropsEventsThatCannotGoThroughTheirJsonForm) {
  Event bad_text;
  bad_text.message = "broken \xFF text";
  EXPECT_FALSE(prepare_event(bad_text).has_value());

  // Scrubbing blanks a context named like a sensitive member; a context must be an object.
  Event bad_shape;
  bad_shape.contexts = {{"email", {{"a", 1}}}};
  EXPECT_FALSE(prepare_event(bad_shape).has_value());
}

TEST(ErrorChain, JoinsEachNestedCause) {
  try {
    try {
      try {
        throw std::runtime_error("connection refused");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("handshake failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("could not attach"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(error_chain(error), "could not attach: handshake failed: connection refused");
  }
  EXPECT_EQ(error_chain(std::runtime_error("alone")), "alone");
}

TEST(ErrorChain, AParseErrorGivesItsKindAndPositionButNotTheFileContent) {
  struct Case {
    const char* document;
    const char* expected;
  };
  const Case cases[] = {
      // The parser quotes the token it stopped on; that part is dropped.
      {R"({"note": "my secret \u00zz"})",
       "could not read notes: [json.exception.parse_error.101] parse error at line 1, column 25: "
       "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
       "digits"},
      // Without a quoted token the message stays whole.
      {R"({"note": "my secret",})",
       "could not read notes: [json.exception.parse_error.101] parse error at line 1, column 22: "
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
  };
  for (const Case& c : cases) {
    try {
      try {
        const json::Value parsed = json::Value::parse(c.document);
        ADD_FAILURE() << "parsed: " << parsed.dump();
      } catch (...) {
        std::throw_with_nested(std::runtime_error("could not read notes"));
      }
    } catch (const std::exception& error) {
      const std::string chain = error_chain(error);
      EXPECT_EQ(chain, c.expected);
      EXPECT_EQ(chain.find("my secret"), std::string::npos) << chain;
    }
  }
}

}  // namespace
}  // namespace kestro::telemetry
