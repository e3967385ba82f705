// The Listen status: its JSON form, the live transcript and the persistent conditions, the
// configured flags, the updaters' session check, publication, and taking the session out for a stop.
#include "src/voice/session/voice_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/telemetry/recording_client.h"
#include "src/voice/audio/audio_stream.h"
#include "src/voice/session/telemetry.h"
#include "tests/support/temp_folder.h"
#include "tests/src/voice/session_ids.h"
#include "tests/src/voice/voice_store_access.h"

namespace kestro::voice {
namespace {

using test_ids::kSession;
constexpr const char* kDevicePaused = "Audio paused; waiting for the audio device";
using test_ids::kOwner;

// Each test gets its own store, hand-driven clock and context. The usual path is install() to seed
// a session, run() to drive an updater to its end, then current() for the stored status and
// emitted() for what was published.
class VoiceStatusTest : public ::testing::Test {
 protected:
  VoiceStatusTest() {
    context.store = std::make_shared<VoiceStore>(runtime);
    context.clock = &clock;
    // Reads `configured` when called, not when the fixture is built, so a test can change the
    // answer between two refreshes.
    context.platform_configured = [this] { return configured; };
    // Keeps each publication as one line, the event's name, a space and the payload's JSON, so a
    // test can check both with a single string comparison. The lock is shared with emitted(),
    // since an updater may publish from a thread other than the test's.
    context.emit = [this](std::string_view event, const json::Value& payload) -> Status {
      std::lock_guard lock(mutex);
      events.push_back(std::string(event) + " " + payload.dump());
      return {};
    };
  }

  // Installs a session with the given status.
  void install(VoiceStatus status) {
    // Overwrites whatever id the caller left, so the stored status and the installed session agree
    // on kSession.
    status.session_id = kSession;
    // The session and its status change in one job of the store's sequence, so no other job sees
    // one without the other. emplace() replaces an earlier session, which lets a loop install
    // afresh for each case.
    on_store(*context.store, [&](VoiceRuntime& state) {
      state.session.emplace().id = kSession;
      state.status = std::move(status);
    });
  }
  VoiceStatus current() { return stored_status(*context.store); }
  template <class T>
  void run(asio::awaitable<T> work) {
    // Checks only that the work finished within the minute; the value it produced is dropped. A
    // failed ASSERT returns from run() alone, so the calling test carries on to its next line.
    ASSERT_TRUE(async::block_on(runtime, std::move(work), std::chrono::seconds(60)).ok());
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex);
    return events;
  }

  time::ManualClock clock;
  // Declared before `context`, so destroyed after it: the store and any telemetry the context
  // holds are released while the runtime they use still exists.
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  bool configured = false;
  VoiceContext context;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(VoiceStatusTest, AFreshStoreIsIdleWithAllFourteenKeysInOrder) {
  VoiceStore store(runtime);
  const VoiceStatus status = stored_status(store);
  // Comparing the dumped text, not parsed values, makes the order of the keys part of the check,
  // and shows that an absent value is written as null instead of being left out.
  EXPECT_EQ(to_json(status, clock).dump(),
            R"({"active":false,"aiConfigured":false,"cloudConfigured":false,"error":null,"stopReason":null,)"
            R"("warning":null,"creditBudget":null,"listenLimit":null,"phase":"idle","sessionId":null,)"
            R"("transcript":"","transcriptionBackend":"cloud","transcriptionConfigured":true,"demoScenarioId":null})");
  EXPECT_FALSE(session_installed(store));
}

TEST_F(VoiceStatusTest, TheListenLimitCountsDownWhenWritten) {
  VoiceStatus status;
  // The start is taken from the clock before it advances. 30 minutes are 1800000 ms; 90 seconds
  // later 90000 ms are gone, which leaves the 1710000 expected below.
  status.listen_limit = SessionDeadline{30, static_cast<std::uint64_t>(clock.host().count()), std::chrono::minutes(30)};
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(to_json(status, clock)["listenLimit"].dump(), R"({"minutes":30,"remainingMs":1710000})");
}

// update_live_transcript returns whether it changed the status. When told to skip, or while the
// phase is "answering", it returns false and touches nothing. Otherwise it sets the phase to
// "listening", stores the text and recomputes the error: the capture condition first, then the
// connection condition, else null.
TEST_F(VoiceStatusTest, TheLiveTranscriptShowsThePersistentConditionOrClearsTheError) {
  struct Case {
    const char* name;
    std::string phase;
    bool skip;
    std::optional<std::string> capture, connection, error;
    bool changed;
    std::string phase_after;
    std::string transcript_after;
    std::optional<std::string> error_after;
  };
  // In the last case "OLD" gives way to NETWORK_UNAVAILABLE because no capture condition is set.
  // In the one before, both conditions are set and the capture one wins.
  const std::vector<Case> cases = {
      {"skipped", "listening", true, {}, {}, "OLD", false, "listening", "before", "OLD"},
      {"an answer in progress keeps everything", "answering", false, {}, {}, "OLD", false, "answering", "before",
       "OLD"},
      {"fresh speech clears a transient error", "connecting", false, {}, {}, "OLD", true, "listening", "hello", {}},
      {"the capture condition stays visible", "listening", false, kDevicePaused, "NETWORK_UNAVAILABLE", {}, true,
       "listening", "hello", kDevicePaused},
      {"then the connection condition", "listening", false, {}, "NETWORK_UNAVAILABLE", "OLD", true, "listening",
       "hello", "NETWORK_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceStatus status;
    status.phase = c.phase;
    status.transcript = "before";
    status.capture_status = c.capture;
    status.connection_status = c.connection;
    status.error = c.error;
    EXPECT_EQ(update_live_transcript(status, c.skip, "hello"), c.changed);
    EXPECT_EQ(status.phase, c.phase_after);
    EXPECT_EQ(status.transcript, c.transcript_after);
    EXPECT_EQ(status.error, c.error_after);
  }
}

// The shown error follows the capture condition only if it equals the old condition when that one
// clears. A different message, such as CREDITS_EXHAUSTED, belongs to something else and must
// survive.
TEST_F(VoiceStatusTest, ACaptureConditionThatClearsFallsBackOnlyWhileItIsStillShown) {
  struct Case {
    const char* name;
    std::optional<std::string> capture_before, connection, error_before, capture_after, error_after;
  };
  // In the last case the old capture condition and the error are both absent, so they compare
  // equal and the clearing rule applies: the error becomes NETWORK_UNAVAILABLE although no capture
  // condition was ever shown.
  const std::vector<Case> cases = {
      {"a new condition is shown", {}, {}, "OLD", kDevicePaused, kDevicePaused},
      {"cleared while shown: null", kDevicePaused, {}, kDevicePaused, {}, {}},
      {"cleared while shown: the connection condition", kDevicePaused, "NETWORK_UNAVAILABLE", kDevicePaused, {},
       "NETWORK_UNAVAILABLE"},
      {"cleared while another message shows: kept", kDevicePaused, {}, "CREDITS_EXHAUSTED", {}, "CREDITS_EXHAUSTED"},
      {"both absent count as equal", {}, "NETWORK_UNAVAILABLE", {}, {}, "NETWORK_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceStatus status;
    status.capture_status = c.capture_before;
    status.connection_status = c.connection;
    status.error = c.error_before;
    install(status);
    run(update_capture_status(context, kSession, c.capture_after));
    EXPECT_EQ(current().error, c.error_after);
    // The condition itself is stored in every case, even where the visible error stays as it was.
    EXPECT_EQ(current().capture_status, c.capture_after);
  }
  // The connection condition follows the same rule with the roles swapped.
  VoiceStatus status;
  // The error matches the connection condition, so clearing that condition uncovers the capture
  // condition, which is still set.
  status.capture_status = kDevicePaused;
  status.connection_status = "NETWORK_UNAVAILABLE";
  status.error = "NETWORK_UNAVAILABLE";
  install(status);
  run(update_reconnect_error(context, kSession, std::nullopt));
  EXPECT_EQ(current().error, kDevicePaused);
  EXPECT_EQ(current().connection_status, std::nullopt);
}

// Both flags take the answer of platform_configured, but a status with a demo scenario reports
// true even when that answer is false.
TEST_F(VoiceStatusTest, TheConfiguredFlagsFollowTheConfigurationExceptInADemo) {
  struct Case {
    const char* name;
    std::optional<std::string> demo;
    bool loads;
    bool expected;
  };
  const Case cases[] = {
      {"configured", {}, true, true},
      {"not configured", {}, false, false},
      {"a demo without configuration", "demo-1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configured = c.loads;
    VoiceStatus status;
    status.demo_scenario_id = c.demo;
    // These two start at the opposite of what is expected, so the checks below fail if the refresh
    // merely leaves the transcription fields alone.
    status.transcription_backend = "local";
    status.transcription_configured = false;
    const VoiceStatus refreshed = refresh_configuration(status, context);
    EXPECT_EQ(refreshed.ai_configured, c.expected);
    EXPECT_EQ(refreshed.cloud_configured, c.expected);
    EXPECT_EQ(refreshed.transcription_backend, "cloud");
    EXPECT_TRUE(refreshed.transcription_configured);
  }
}

TEST_F(VoiceStatusTest, UpdatesForAnotherSessionChangeNothingAndEmitNothing) {
  constexpr const char* kOther = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  install(VoiceStatus{});
  // The whole status as text catches a change in any written field. The capture and connection
  // conditions have no key of their own; with no error set, a wrongly accepted one would show up
  // as "error".
  const std::string before = to_json(current(), clock).dump();
  run(update_status(context, kOther, "answering", "text", "ERR"));
  run(update_warning(context, kOther, std::string(kSystemAudioSilent)));
  run(update_capture_status(context, kOther, std::string(kDevicePaused)));
  run(update_reconnect_error(context, kOther, std::string("NETWORK_UNAVAILABLE")));
  // For the installed session even an absent budget is published, so the silence here comes from
  // the session check and not from the value being empty.
  run(update_credit_budget(context, kOther, std::nullopt));
  EXPECT_EQ(to_json(current(), clock).dump(), before);
  EXPECT_TRUE(emitted().empty());

  // With no session installed at all, nothing either.
  on_store(*context.store, [](VoiceRuntime& state) { state.session.reset(); });
  // The stored status still carries kSession, yet the update is dropped: the id must match an
  // installed session, not just the one the status remembers.
  run(update_status(context, kSession, "answering", "text", std::nullopt));
  EXPECT_TRUE(emitted().empty());
}

TEST_F(VoiceStatusTest, UpdateStatusTakesTheErrorOrElseTheConditions) {
  VoiceStatus status;
  status.capture_status = kDevicePaused;
  status.transcript = "kept";
  install(status);
  // An absent transcript means "keep the old one", while an absent error means "show the
  // persistent condition", here the paused device.
  run(update_status(context, kSession, "answering", std::nullopt, std::nullopt));
  EXPECT_EQ(current().phase, "answering");
  EXPECT_EQ(current().transcript, "kept");
  EXPECT_EQ(current().error, kDevicePaused);
  // An explicit error goes ahead of the capture condition, which is still set at this point.
  run(update_status(context, kSession, "listening", "new", "SERVICE_UNAVAILABLE"));
  EXPECT_EQ(current().transcript, "new");
  EXPECT_EQ(current().error, "SERVICE_UNAVAILABLE");
  ASSERT_EQ(emitted().size(), 2u);
  // The payload is the full status and not just the fields that changed, so it opens with the
  // first key, "active".
  EXPECT_TRUE(emitted()[1].starts_with(R"(voice-status-changed {"active":false,)")) << emitted()[1];
}

TEST_F(VoiceStatusTest, ACreditBudgetOrItsAbsenceIsEmittedEveryTime) {
  VoiceStatus status;
  status.credit_budget = CreditBudget{kOwner, 10, 5.0};
  install(status);
  run(update_credit_budget(context, kSession, std::nullopt));
  EXPECT_EQ(current().credit_budget, std::nullopt);
  // The budget is already absent, so this call changes nothing, yet it must publish again; that
  // makes the two events counted below.
  run(update_credit_budget(context, kSession, std::nullopt));
  ASSERT_EQ(emitted().size(), 2u);
  EXPECT_NE(emitted()[0].find(R"("creditBudget":null)"), std::string::npos);
}

TEST_F(VoiceStatusTest, AWarningLeavesABreadcrumbAndIsCleared) {
  auto reports = std::make_shared<telemetry::RecordingClient>();
  // Has to be in place before the first update, or the breadcrumb would not reach `reports`.
  telemetry::ClientGuard reporting{reports};
  install(VoiceStatus{});
  run(update_warning(context, kSession, std::string(kSystemAudioSilent)));
  EXPECT_EQ(current().warning, kSystemAudioSilent);
  run(update_warning(context, kSession, std::nullopt));
  EXPECT_EQ(current().warning, std::nullopt);
  std::vector<json::Value> crumbs;
  for (const auto& crumb : reports->breadcrumbs()) {
    if (crumb.category == kSilentBreadcrumb) crumbs.push_back(crumb.data);
  }
  // Only setting the warning leaves a crumb; clearing it leaves none. Both are published, hence
  // two events against one crumb.
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].dump(), std::string(R"({"sessionId":")") + kSession + "\"}");
  EXPECT_EQ(emitted().size(), 2u);
}

TEST_F(VoiceStatusTest, EmitStatusFeedsTheDiagnosticsOnlyForASessionAndPassesARefusalOn) {
  test_support::TempFolder data;
  SessionTelemetryOptions options;
  options.data_directory = data.path();
  options.print_line = [](std::string_view) {};
  options.clock = &clock;
  options.runtime = &runtime;
  context.telemetry = std::make_shared<SessionTelemetry>(std::move(options));
  context.telemetry->start(kSession, kOwner, "interview", false);
  const auto file = *context.telemetry->queue_file(kOwner, kSession);
  // Reads the queue file again on each call, so it gives the revision last written to disk.
  const auto revision = [&] { return json::parse(test_support::read_text(file)).value()["revision"].dump(); };

  // This status has no session id: it is published, but the diagnostics ignore it and the revision
  // stays at 1.
  VoiceStatus idle;
  idle.phase = "listening";
  EXPECT_TRUE(emit_status(context, idle).ok());
  EXPECT_EQ(revision(), "1");
  VoiceStatus listening = idle;
  // With the id set, the same phase is now recorded, and the revision goes from 1 to 2.
  listening.session_id = kSession;
  EXPECT_TRUE(emit_status(context, listening).ok());
  EXPECT_EQ(revision(), "2");
  EXPECT_EQ(emitted().size(), 2u);

  // Replaces the recording callback; emit_status must hand its error back unaltered.
  context.emit = [](std::string_view, const json::Value&) -> Status { return Err(std::string("window refused")); };
  const Status refused = emit_status(context, idle);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "window refused");
  // Stopped here because `context` outlives the local `data` folder: the queue must be finished
  // before its directory goes away.
  EXPECT_TRUE(context.telemetry->stop(std::chrono::seconds(30)));
}

TEST_F(VoiceStatusTest, TakeForStopMovesTheSessionWithItsCaptureOutOnceAndLeavesTheStatus) {
  std::shared_ptr<VoiceStore> store = context.store;
  // Two layers of result: the outer one says whether the task ran to its end, the inner optional
  // whether there was a session to take. An empty store is a success without a value.
  auto none = async::block_on(runtime, store->take_for_stop(), std::chrono::seconds(60));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  VoiceStatus listening = VoiceStatus::idle();
  listening.phase = "listening";
  install(listening);
  auto stream = std::make_shared<SystemAudioStream>(SystemAudioStream::demo());
  on_store(*store, [&](VoiceRuntime& state) { state.session->audio = stream; });
  auto taken = async::block_on(runtime, store->take_for_stop(), std::chrono::seconds(60));
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->id, kSession);
  // Compares pointers: the stop receives the very stream the session held, not another one like
  // it.
  EXPECT_EQ((*taken)->audio, stream);
  EXPECT_FALSE(session_installed(*store));
  // Taking the session leaves the phase as it was; idle is not written by this step.
  EXPECT_EQ(current().phase, "listening");
  // The first take emptied the slot, so a second stop gets no session and cannot end the same one
  // twice.
  auto again = async::block_on(runtime, store->take_for_stop(), std::chrono::seconds(60));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace kestro::voice
