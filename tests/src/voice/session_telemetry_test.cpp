// Per-session diagnostics: the code vocabulary, the record and its queue file, repeat suppression,
// failure counting and reporting, the fixed lines, and sending the queue to the fake platform.
#include "src/voice/session/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "src/telemetry/recording_client.h"
#include "tests/src/account/platform_fixture.h"
#include "tests/support/temp_folder.h"
#include "tests/src/voice/session_ids.h"

namespace kestro::voice {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using test_ids::kSession;
// The tests feed this text in where an overrun is meant. It has to map to AUDIO_CAPTURE_OVERRUN,
// and the report tests expect it back word for word as the detail, so a change to the wording has
// to be made on both sides.
constexpr const char* kOverrun =
    "Audio capture cannot keep up on this computer; Listen has stopped to avoid an incomplete transcript";
using test_ids::kOwner;

TEST(DiagnosticCode, EveryErrorBecomesACodeThePlatformKnows) {
  // Listed codes pass through, and code-like words outside the list, such as INVALID_EVENTS or the
  // lower-case network_unavailable, fall back to CLIENT_ERROR. Sentences are told apart by their
  // wording. "System audio capture stopped unexpectedly" gives AUDIO_CAPTURE_STOPPED, but the same
  // words followed by (0x8000ffff) give AUDIO_CAPTURE_FAILED, so the system error number decides
  // first. The last two rows pin exact matching: a trailing full stop or a leading space is enough
  // to lose the match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE"},
      {"LOCAL_TRANSCRIPT_STORAGE_FULL", "LOCAL_TRANSCRIPT_STORAGE_FULL"},
      {"PLATFORM_UNAVAILABLE", "PLATFORM_UNAVAILABLE"},
      {"TRANSCRIPTION_IN_PROGRESS", "TRANSCRIPTION_IN_PROGRESS"},
      {"AUDIO_OUTPUT_UNAVAILABLE", "AUDIO_CAPTURE_FAILED"},
      {"AUDIO_CAPTURE_INTERRUPTED", "AUDIO_CAPTURE_FAILED"},
      {"INVALID_EVENTS", "CLIENT_ERROR"},
      {"AUDIO_DEVICE_CHANGING", "CLIENT_ERROR"},
      {"LISTEN_SESSION_LIMIT:30", "CLIENT_ERROR"},
      {"network_unavailable", "CLIENT_ERROR"},
      {"", "CLIENT_ERROR"},
      {"Audio paused; waiting for the audio device", "AUDIO_DEVICE_CHANGING"},
      {"Audio device changed while listening", "AUDIO_DEVICE_CHANGING"},
      {kOverrun, "AUDIO_CAPTURE_OVERRUN"},
      {"Creating the system audio tap failed", "AUDIO_CAPTURE_FAILED"},
      // The words a capture failure is shown in.
      {"No PulseAudio server answers, so Listen cannot hear the system audio. Start PulseAudio", "AUDIO_CAPTURE_FAILED"},
      {"The sound server has no default output device, so there is no system audio to hear.", "AUDIO_CAPTURE_FAILED"},
      {"The default output device's monitor went away, so Listen cannot hear the system audio.",
       "AUDIO_CAPTURE_FAILED"},
      {"Listen could not open the system audio of the default output device. Listen keeps trying",
       "AUDIO_CAPTURE_FAILED"},
      {"Audio reconnect delay exceeds 5 s", "AUDIO_CAPTURE_FAILED"},
      {"Something odd (0x80004005)", "AUDIO_CAPTURE_FAILED"},
      {"System audio capture stopped unexpectedly (0x8000ffff)", "AUDIO_CAPTURE_FAILED"},
      {"Could not start cloud transcription (0x8007000e)", "AUDIO_CAPTURE_FAILED"},
      {"System audio capture stopped unexpectedly", "AUDIO_CAPTURE_STOPPED"},
      {"Audio capture stopped during startup", "AUDIO_CAPTURE_STOPPED"},
      {"Speech workers were still active at exit", "TRANSCRIPTION_PIPELINE_FAILED"},
      {"Could not locate the bundled speech detector: gone", "SPEECH_DETECTOR_MISSING"},
      {"Local transcript was not initialized", "TRANSCRIPT_STORAGE_FAILED"},
      {"Local transcript was not initialized.", "CLIENT_ERROR"},
      {" Audio device changed", "CLIENT_ERROR"},
  };
  for (const auto& [error, code] : cases) {
    // Names the input in a failure message, since each row fails at the same line.
    SCOPED_TRACE(error);
    EXPECT_EQ(diagnostic_code(error), code);
  }
  EXPECT_EQ(accepted_by_platform("CLIENT_ERROR"), "CLIENT_ERROR");
  // REGION_UNAVAILABLE is narrowed to CLIENT_ERROR here, yet it counts as an expected outcome
  // below. That question therefore has to be asked of the code before it is narrowed, or the
  // failure would be reported.
  EXPECT_EQ(accepted_by_platform("REGION_UNAVAILABLE"), "CLIENT_ERROR");
  EXPECT_EQ(accepted_by_platform("ERROR"), "CLIENT_ERROR");  // a part of a listed code is not one
  EXPECT_TRUE(expected_outcome("REGION_UNAVAILABLE"));
  EXPECT_FALSE(expected_outcome("SERVICE_UNAVAILABLE"));
}

TEST(ReportData, ADetailOnlyForTheSystemsOwnMessages) {
  // Three different values, so that a swapped or missing field shows in the dumped text. The
  // comparisons are on strings, which makes the key order part of what is checked.
  const json::Value peak{{"maxBacklogMs", 900}, {"busyPercent", 97}, {"maxBatchSteps", 4}};
  // An overrun is the case that carries the load peaks, appended after the detail.
  EXPECT_EQ(report_data("s", "error", "AUDIO_CAPTURE_OVERRUN", kOverrun, peak).dump(),
            std::string(R"({"sessionId":"s","phase":"error","detail":")") + kOverrun +
                R"(","maxBacklogMs":900,"busyPercent":97,"maxBatchSteps":4})");
  // INVALID_EVENTS came down to CLIENT_ERROR, so the report has neither its text nor the peaks.
  EXPECT_EQ(report_data("s", "listening", "CLIENT_ERROR", "INVALID_EVENTS", peak).dump(),
            R"({"sessionId":"s","phase":"listening"})");
  // A capture failure keeps its original text even when that is itself a code, because
  // AUDIO_CAPTURE_FAILED alone would not say which failure it was. The peaks stay out, as this is
  // no overrun.
  EXPECT_EQ(report_data("s", "error", "AUDIO_CAPTURE_FAILED", "AUDIO_OUTPUT_UNAVAILABLE", peak).dump(),
            R"({"sessionId":"s","phase":"error","detail":"AUDIO_OUTPUT_UNAVAILABLE"})");
  // 300 characters, not bytes.
  std::string long_text = "Device disconnected ";
  while (long_text.size() < 1000) long_text += "é";
  // The text is 20 ASCII characters and then two-byte letters up to 1,000 bytes, which makes 510
  // characters. Cutting at 300 characters leaves 20 + 280 letters, or 580 bytes; a cut at 300
  // bytes would leave only 140 of the letters.
  const std::string detail = report_data("s", "error", "AUDIO_CAPTURE_FAILED", long_text, peak)["detail"];
  EXPECT_EQ(detail, long_text.substr(0, 20 + 280 * 2));
}

// The queue of one account in a temporary data folder; no platform, so sends fail quietly.
class SessionTelemetryTest : public ::testing::Test {
 protected:
  // Runs in the constructor body, when the members exist: the options take the addresses of the
  // clock and the runtime, and the line printer captures this fixture.
  SessionTelemetryTest() { make(); }
  // Stopping here, before the members go, keeps background work from using the clock, the runtime
  // or the line list after they are destroyed. A stop that does not finish in 30 seconds fails the
  // test.
  ~SessionTelemetryTest() override { EXPECT_TRUE(telemetry->stop(std::chrono::seconds(30))); }

  void make(std::function<std::shared_ptr<platform::PlatformStore>()> platform = nullptr) {
    SessionTelemetryOptions options;
    // A subfolder that nobody has created yet, so that a test can put a plain file in its place
    // and make queueing fail.
    options.data_directory = data.path() / "data";
    options.platform = std::move(platform);
    // Fixed peaks of 1, 2 and 3, which the overrun report further down is expected to repeat.
    options.peak_load = [] { return json::Value{{"maxBacklogMs", 1}, {"busyPercent", 2}, {"maxBatchSteps", 3}}; };
    options.print_line = [this](std::string_view line) {
      // Guards the list against a line printed from another thread while the test counts.
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    options.app_version = "0.3.26";
    options.clock = &clock;
    options.runtime = &runtime;
    telemetry = std::make_unique<SessionTelemetry>(std::move(options));
  }
  // The path follows from the owner and the session alone. It can be asked for before anything is
  // queued, which is how a test checks that no file was written.
  fs::path file() const { return *telemetry->queue_file(kOwner, kSession); }
  // Reads the file again on each call, so the assertions see what was put on disk and not what is
  // held in memory. It needs a file that exists and parses.
  json::Value record() const { return json::parse(test_support::read_text(file())).value(); }
  std::size_t count(std::string_view line) {
    std::lock_guard lock(mutex);
    return std::count(lines.begin(), lines.end(), line);
  }
  // The messages of the events reported under "voice", oldest first; each message is the
  // diagnostic code.
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (const auto& event : reports->events_for("voice")) out.push_back(event.message);
    return out;
  }

  test_support::TempFolder data;
  time::ManualClock clock;
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  std::shared_ptr<telemetry::RecordingClient> reports = std::make_shared<telemetry::RecordingClient>();
  // While this guard lives, reports and breadcrumbs land in the recording client above, where the
  // tests read them back.
  telemetry::ClientGuard reporting{reports};
  std::mutex mutex;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first, ahead of the clock, runtime, mutex and lines its
  // options refer to.
  std::unique_ptr<SessionTelemetry> telemetry;
};

TEST_F(SessionTelemetryTest, StartQueuesTheFirstRevision) {
  telemetry->start(kSession, kOwner, "codingInterview", false);
  EXPECT_EQ(file(), data.path() / "data/cloud-actions/7c9e6679-7425-40de-944b-e07fc1f90ae7/telemetry" /
                        (std::string(kSession) + ".json"));
  // The whole text is compared, so key order, the two-space indent and the missing final newline
  // are all fixed. Both times are the manual clock's starting wall time, hence a duration of 0,
  // and ended_at is written as null instead of being left out.
  EXPECT_EQ(test_support::read_text(file()),
            "{\n"
            "  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"revision\": 1,\n"
            "  \"started_at\": \"2023-11-14T22:13:20.000Z\",\n"
            "  \"updated_at\": \"2023-11-14T22:13:20.000Z\",\n"
            "  \"ended_at\": null,\n"
            "  \"duration_ms\": 0,\n"
            "  \"mode\": \"codingInterview\",\n"
            "  \"kind\": \"listen\",\n"
            "  \"processing\": \"cloud\",\n"
            "  \"platform\": \"linux\",\n"
            "  \"app_version\": \"0.3.26\",\n"
            "  \"phase\": \"connecting\",\n"
            "  \"error_counts\": {}\n"
            "}");
  // The last argument marks a demo, which shows up as the kind "listen_demo".
  telemetry->start("1b4e28ba-2fa1-41d2-883f-0016d3cca427", kOwner, "call", true);
  EXPECT_EQ(json::parse(test_support::read_text(*telemetry->queue_file(kOwner, "1b4e28ba-2fa1-41d2-883f-0016d3cca427")))
                .value()["kind"],
            "listen_demo");
}

TEST_F(SessionTelemetryTest, RepeatsWithinThirtySecondsAreNotRecorded) {
  telemetry->start(kSession, kOwner, "interview", false);
  // A new phase is recorded at once, with no wait for the thirty seconds.
  telemetry->update(kSession, "listening", std::nullopt, false);
  EXPECT_EQ(record()["revision"], 2);
  clock.advance(seconds(10));
  telemetry->update(kSession, "listening", std::nullopt, false);
  EXPECT_EQ(record()["revision"], 2);
  // This makes 29.999 s since the recorded update. The window runs from that update and not from
  // the repeat at 10 s, so ignored repeats do not push it further out.
  clock.advance(std::chrono::milliseconds(19'999));
  telemetry->update(kSession, "listening", std::nullopt, false);
  EXPECT_EQ(record()["revision"], 2);
  // At exactly 30 s the same phase is recorded again, which makes it revision 3.
  clock.advance(std::chrono::milliseconds(1));
  telemetry->update(kSession, "listening", std::nullopt, false);
  EXPECT_EQ(record()["revision"], 3);
  EXPECT_EQ(record()["updated_at"], "2023-11-14T22:13:50.000Z");
  EXPECT_EQ(record()["duration_ms"], 30000);
  // A phase outside the platform's list counts as "connecting"; a wall clock set back is a repeat.
  telemetry->update(kSession, "idle", std::nullopt, false);
  EXPECT_EQ(record()["phase"], "connecting");
  // The time since the last record is now minus one hour. It has to count as less than thirty
  // seconds, so the revision stays at the 4 that the change to "idle" made.
  clock.set_wall(clock.wall() - std::chrono::hours(1));
  telemetry->update(kSession, "idle", std::nullopt, false);
  EXPECT_EQ(record()["revision"], 4);
}

TEST_F(SessionTelemetryTest, EachNewFailureIsCountedOnceAndReportedUnlessExpected) {
  telemetry->start(kSession, kOwner, "interview", false);
  telemetry->update(kSession, "connecting", "SERVICE_UNAVAILABLE", false);
  EXPECT_EQ(record()["revision"], 2);
  clock.advance(seconds(10));
  telemetry->update(kSession, "connecting", "SERVICE_UNAVAILABLE", false);
  EXPECT_EQ(record()["revision"], 2);
  // 35 s after the recorded failure the update is written again as revision 3, but the count stays
  // at 1: the error is the same as before, so it is no new failure and brings no second report.
  clock.advance(seconds(25));
  telemetry->update(kSession, "connecting", "SERVICE_UNAVAILABLE", false);
  EXPECT_EQ(record()["revision"], 3);
  EXPECT_EQ(record()["error_counts"].dump(), R"({"SERVICE_UNAVAILABLE":1})");
  EXPECT_EQ(reported(), std::vector<std::string>{"SERVICE_UNAVAILABLE"});

  // Each of these differs from the error before it, so each is counted although no time passes.
  // SERVICE_UNAVAILABLE and NETWORK_UNAVAILABLE both reach 2, and the counts keep the order in
  // which the codes first appeared.
  telemetry->update(kSession, "listening", "NETWORK_UNAVAILABLE", false);
  telemetry->update(kSession, "listening", "SERVICE_UNAVAILABLE", false);
  telemetry->update(kSession, "listening", "NETWORK_UNAVAILABLE", false);
  telemetry->update(kSession, "listening", "INVALID_EVENTS", false);
  EXPECT_EQ(record()["error_counts"].dump(),
            R"({"SERVICE_UNAVAILABLE":2,"NETWORK_UNAVAILABLE":2,"CLIENT_ERROR":1})");
  // NETWORK_UNAVAILABLE is counted but not reported, being an expected outcome.
  EXPECT_EQ(reported(), (std::vector<std::string>{"SERVICE_UNAVAILABLE", "SERVICE_UNAVAILABLE", "CLIENT_ERROR"}));
  EXPECT_EQ(reports->events_for("voice").back().data.dump(),
            std::string(R"({"sessionId":")") + kSession + R"(","phase":"listening"})");

  telemetry->update(kSession, "error", kOverrun, true);
  EXPECT_EQ(reports->events_for("voice").back().data.dump(),
            std::string(R"({"sessionId":")") + kSession + R"(","phase":"error","detail":")" + kOverrun +
                R"(","maxBacklogMs":1,"busyPercent":2,"maxBatchSteps":3})");
  // The breadcrumb carries the code and not the message text, and is left for a final update too.
  const auto crumbs = reports->breadcrumbs();
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back().category, kPhaseBreadcrumb);
  EXPECT_EQ(crumbs.back().data.dump(), std::string(R"({"sessionId":")") + kSession +
                                           R"(","phase":"error","errorCode":"AUDIO_CAPTURE_OVERRUN","ended":true})");
}

TEST_F(SessionTelemetryTest, TheFirstFinalUpdateEndsTheRecord) {
  telemetry->start(kSession, kOwner, "interview", false);
  clock.advance(std::chrono::milliseconds(1500));
  telemetry->update(kSession, "error", "CREDITS_EXHAUSTED", true);
  clock.advance(seconds(1));
  // Arrives after the final update a second earlier and changes nothing: phase, revision 2 and the
  // end time stay those of the error. Otherwise the closing "ended" would hide why the session
  // stopped.
  telemetry->update(kSession, "ended", std::nullopt, true);
  const json::Value ended = record();
  EXPECT_EQ(ended["phase"], "error");
  EXPECT_EQ(ended["revision"], 2);
  EXPECT_EQ(ended["ended_at"], "2023-11-14T22:13:21.500Z");
  EXPECT_EQ(ended["ended_at"], ended["updated_at"]);
  EXPECT_EQ(ended["duration_ms"], 1500);
  EXPECT_TRUE(reported().empty());  // an expected outcome
}

TEST_F(SessionTelemetryTest, AnUnknownSessionIsIgnoredAndLocalFailuresPrintOneLine) {
  // This error would be reported for a started session. Without a start there is no record to add
  // it to, so there is no file, no printed line and no report.
  telemetry->update(kSession, "listening", "SERVICE_UNAVAILABLE", false);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(count(kCouldNotQueue), 0u);
  EXPECT_TRUE(reported().empty());

  // The queue folder cannot be made: the record is kept for the next update.
  test_support::write_text(data.path() / "data", "a file where the data folder should be");
  telemetry->start(kSession, kOwner, "interview", false);
  EXPECT_EQ(count(kCouldNotQueue), 1u);
  // With the obstacle gone the next update writes revision 2. Revision 1 did not reach the disk
  // but was kept in memory, so the numbering goes on from it.
  fs::remove(data.path() / "data");
  telemetry->update(kSession, "listening", std::nullopt, false);
  EXPECT_EQ(record()["revision"], 2);

  // From here both the update and the start fail, each printing one line: 1 + 2 = 3. Neither
  // throws, and the file on disk keeps revision 2.
  telemetry->break_registry_for_test();
  telemetry->update(kSession, "answering", std::nullopt, false);
  telemetry->start("1b4e28ba-2fa1-41d2-883f-0016d3cca427", kOwner, "call", false);
  EXPECT_EQ(count(kCouldNotQueue), 3u);
  EXPECT_EQ(record()["revision"], 2);
}

// Sending the queue to the fake platform as a signed-in user.
class TelemetrySendTest : public platform::testing::PlatformFixture {
 protected:
  TelemetrySendTest() {
    platform.on_platform("POST", "session-telemetry", [](const test_support::RecordedRequest& request,
                                                             const test_support::FakeAccountPlatform::User&) {
      auto body = json::parse(request.body).value();
      // A record with this key gets a 400, which stands for one the platform refuses for good;
      // other records are accepted.
      if (body.contains("bogus")) return test_support::Reply::json(400, R"({"error":{"code":"INVALID_BODY"}})");
      return test_support::Reply::json(200, R"({"accepted":true})");
    });
    SessionTelemetryOptions options;
    options.data_directory = data.path();
    options.platform = [this] { return store; };
    options.print_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    options.app_version = "0.3.26";
    options.clock = &clock;
    options.runtime = &runtime;
    telemetry = std::make_unique<SessionTelemetry>(std::move(options));
    sign_in(user);
  }
  // A test's request hook may reach `telemetry`, which goes before the fake does.
  ~TelemetrySendTest() override {
    platform.stop();
    EXPECT_TRUE(telemetry->stop(std::chrono::seconds(60)));
  }

  fs::path folder() const { return data.path() / "cloud-actions" / user.id / "telemetry"; }
  codec::Uuid owner() const { return codec::Uuid::parse(user.id).value(); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& request : platform.requests_to("/functions/v1/platform/v1/session-telemetry")) {
      out.push_back(request.body);
    }
    return out;
  }
  // A set, because a directory is listed in no particular order and the tests compare names by
  // position. The folder must exist, or the iterator throws.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder())) out.insert(entry.path().filename().string());
    return out;
  }
  // Sends the queue once and waits for the result, apart from the send that a recorded update sets
  // off by itself.
  Status send() { return run(telemetry->send_queue(owner())); }
  std::size_t retries() {
    std::lock_guard lock(mutex);
    return std::count(lines.begin(), lines.end(), kQueuedForRetry);
  }

  test_support::FakeAccountPlatform::User user = platform.add_user("ada@example.com");
  test_support::TempFolder data;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::unique_ptr<SessionTelemetry> telemetry;
};

TEST_F(TelemetrySendTest, ARecordedUpdateSendsTheQueueAndDeletesWhatWasAccepted) {
  telemetry->start(kSession, owner(), "interview", false);
  const fs::path queued = folder() / (std::string(kSession) + ".json");
  // Waits for both conditions, since the file is deleted only after the reply to its request has
  // come in.
  ASSERT_TRUE(eventually([&] { return bodies().size() == 1 && !fs::exists(queued); }));
  const json::Value sent = json::parse(bodies()[0]).value();
  EXPECT_EQ(sent["id"], kSession);
  EXPECT_EQ(sent["revision"], 1);
  EXPECT_EQ(retries(), 0u);
}

TEST_F(TelemetrySendTest, AFailedSendKeepsTheFilesForTheNextOne) {
  struct Case {
    const char* name;
    test_support::Reply reply;
  };
  const std::vector<Case> cases = {
      {"the platform is unavailable", test_support::Reply::json(503, "{}")},
      {"a success without a body", test_support::Reply::json(200, "")},
  };
  std::size_t attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number becomes the last digit of the id, ...cca420 and then ...cca421, which keeps
    // it a valid UUID for up to ten cases. The counter has then already moved on, so it equals the
    // number of retry lines expected below.
    const std::string session = "1b4e28ba-2fa1-41d2-883f-0016d3cca42" + std::to_string(attempt++);
    // Has to be set before the start, which sets off the send that should fail. It covers one
    // request, so the explicit send afterwards succeeds.
    platform.fail_next("POST", "/functions/v1/platform/v1/session-telemetry", c.reply);
    telemetry->start(session, owner(), "interview", false);
    ASSERT_TRUE(eventually([&] { return retries() == attempt; }));
    EXPECT_TRUE(names().contains(session + ".json"));
    // The next send takes it.
    EXPECT_TRUE(send().ok());
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(TelemetrySendTest, AFileRewrittenWhileItsRequestWasOutIsSentAgain) {
  // The hook may run until the fixture stops the fake, after this body's locals have gone.
  auto seen = std::make_shared<std::atomic<int>>(0);
  platform.set_request_hook([this, seen](const test_support::RecordedRequest& request) {
    // The path is tested first, so other requests do not use up the count. Only the first
    // telemetry request triggers the update, which rewrites the file while revision 1 is still
    // unanswered.
    if (request.path.ends_with("session-telemetry") && (*seen)++ == 0) {
      telemetry->update(kSession, "listening", std::nullopt, false);
    }
  });
  telemetry->start(kSession, owner(), "interview", false);
  // The reply to the first request must not delete the newer revision. Two bodies and an empty
  // folder show that the rewritten file was kept, sent and then removed.
  ASSERT_TRUE(eventually([&] { return bodies().size() == 2 && names().empty(); }));
  EXPECT_EQ(json::parse(bodies()[0]).value()["phase"], "connecting");
  EXPECT_EQ(json::parse(bodies()[1]).value()["phase"], "listening");
}

TEST_F(TelemetrySendTest, ABadFileIsSetAsideAndDoesNotHoldBackTheOthers) {
  fs::create_directories(folder());
  // The prefixes 00- and 01- sort ahead of the session's file, which begins with 0f, so both bad
  // files come up before the good one.
  test_support::write_text(folder() / "00-corrupt.json", "{\"id\":");
  test_support::write_text(folder() / "01-refused.json", R"({"bogus":true})");
  test_support::write_text(folder() / "notes.txt", "not json");
  telemetry->start(kSession, owner(), "interview", false);
  // One retry line for the whole pass, although the session's own record was accepted in it.
  ASSERT_TRUE(eventually([&] { return retries() == 1; }));
  const std::set<std::string> queued = names();
  const std::vector<std::string> left(queued.begin(), queued.end());
  // The unreadable and the refused file are renamed, so they no longer end in .json, and notes.txt
  // is left as it was. The session's file is missing here because it was sent.
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  EXPECT_TRUE(left[0].starts_with("00-corrupt.json.corrupt-")) << left[0];
  EXPECT_TRUE(left[1].starts_with("01-refused.json.corrupt-")) << left[1];
  EXPECT_EQ(left[2], "notes.txt");
  ASSERT_EQ(bodies().size(), 2u);  // the refused record, then the session's
  EXPECT_EQ(json::parse(bodies()[1]).value()["id"], kSession);
}

TEST_F(TelemetrySendTest, AnotherAccountsQueueIsNotSent) {
  // An owner other than the signed-in user. Its record is still queued on disk, but sending stops
  // with ACCOUNT_CHANGED before any request goes out, so one account's diagnostics are not sent
  // under another's sign-in.
  const auto other = codec::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
  telemetry->start(kSession, other, "interview", false);
  ASSERT_TRUE(eventually([&] { return retries() == 1; }));
  const Status sent = run(telemetry->send_queue(other));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "ACCOUNT_CHANGED");
  EXPECT_TRUE(bodies().empty());
  EXPECT_TRUE(fs::exists(*telemetry->queue_file(other, kSession)));
}

}  // namespace
}  // namespace kestro::voice
