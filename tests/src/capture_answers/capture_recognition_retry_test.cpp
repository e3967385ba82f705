// Recognition of a capture over the scripted native layer: the retry rule, the error texts and the
// "capture_ocr" event.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "native/fake/fake_native.h"
#include "src/capture_answers/linux_capture.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/names/version.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

using namespace std::chrono_literals;
using native_fake::RecognitionOutcome;

// The blocks are given in the wrong reading order on purpose. The second number of a box is its
// distance from the bottom edge: "upper" at 0.8 lies above "lower" at 0.2 and must come first in
// the result. The second block has no confidence, which must be accepted.
constexpr const char* kTwoBlocks =
    R"([{"text":"lower","confidence":0.5,"box":[0.1,0.2,0.3,0.1]},{"text":"upper","box":[0.1,0.8,0.3,0.1]}])";

// Drives recognize_screenshot over the scripted native layer and reads the outcome from three
// places: the returned capture, the calls the native layer recorded, and what reached telemetry.
class CaptureRecognition : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script and the recorded calls belong to the process and not to the fixture, so they
    // would carry over from the test before.
    native_fake::reset();
    png_ = folder_.path() / "kestro-ai-1-2.png";
    // The scripted layer does not decode the image, so any bytes will do. Their number, 9, comes
    // back as "imageBytes".
    test_support::write_text(png_, "png-bytes");
  }

  Result<PendingCapture> recognize(CaptureMode mode = CaptureMode::selection, bool keep = false) {
    // The two times are the start and the end of the screen capture: 2500 ms less 1 s gives the
    // 1500 in "screenCaptureMs", and the end becomes captured_at.
    return recognize_screenshot({png_, mode, keep, 1s, 2500ms}, warmup_, recognition_, clock_);
  }

  // The "capture_ocr" events, as their breadcrumbs carry them.
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    for (const auto& crumb : client_->breadcrumbs()) {
      // Telemetry may hold other breadcrumbs as well; this category marks the ones that carry an
      // event.
      if (crumb.category == "ai.performance") out.push_back(crumb.data);
    }
    return out;
  }

  test_support::TempFolder folder_;
  std::filesystem::path png_;
  WarmupWorker warmup_;
  // The events reach telemetry through a log that was never set up.
  TextRecognition recognition_{performance_sink(std::make_shared<PerformanceLog>())};
  // The clock stands still, so the durations measured during a recognition are 0 and can be
  // compared exactly.
  time::ManualClock clock_;
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{client_};
};

// The text of the error decides on the retry: it must come from the image reader and must not be a
// time-out. The cases also cover answers that cannot be used and an empty list, which is a
// successful capture without blocks.
TEST_F(CaptureRecognition, RetriesOnceAfterAnImageReaderErrorOnly) {
  const std::string prefix = "Could not recognize captured text: ";
  struct Case {
    const char* name;
    // One outcome for each attempt, in the order in which they are used.
    std::vector<RecognitionOutcome> script;
    std::optional<std::string> error;  // none: a capture with the recognized blocks
    std::size_t attempts;
    std::optional<std::string> recovered_from;  // the first error of a retry that succeeded
  };
  // When the retry fails too, the second error leads and the first follows in brackets, each with
  // its own prefix. In the case with a box of three numbers, column 20 is the bracket that opens
  // the box in [{"text":"a","box":[0,0,1]}].
  const std::vector<Case> cases = {
      {"an image the decoder could not read is read again",
       {{std::nullopt, "The image could not be decoded (image reader error -3)"}, {kTwoBlocks, std::nullopt}},
       std::nullopt, 2, prefix + "The image could not be decoded (image reader error -3)"},
      {"a retry that fails too names both errors",
       {{std::nullopt, "first (image reader error -3)"}, {std::nullopt, "second (image reader error -4)"}},
       prefix + "second (image reader error -4) (retried after: " + prefix + "first (image reader error -3))", 2,
       std::nullopt},
      {"a time-out is not retried, even from the image reader",
       {{std::nullopt, "Text recognition timed out after 30 s (image reader error 1)"}},
       prefix + "Text recognition timed out after 30 s (image reader error 1)", 1, std::nullopt},
      {"other errors are not retried",
       {{std::nullopt, "Could not load the text recognition data for eng+rus (tesseract 2)"}},
       prefix + "Could not load the text recognition data for eng+rus (tesseract 2)", 1, std::nullopt},
      {"an error wins over text given with it", {{"[]", "partial"}}, prefix + "partial", 1, std::nullopt},
      {"neither text nor error", {{std::nullopt, std::nullopt}}, "Text recognition returned no result", 1,
       std::nullopt},
      {"text that is no block list", {{R"([{"text":"a","box":[0,0,1]}])", std::nullopt}},
       "Could not read local OCR layout: [0].box: invalid length 3, expected an array of length 4 at line 1 column 20", 1,
       std::nullopt},
      {"no blocks at all", {{"[]", std::nullopt}}, std::nullopt, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the native layer and the client keep what they recorded, and the counts below are meant
    // for one case.
    native_fake::reset();
    client_->clear();
    for (const auto& outcome : c.script) native_fake::script_recognition(outcome);

    auto capture = recognize();
    if (c.error) {
      ASSERT_FALSE(capture.ok());
      EXPECT_EQ(capture.error(), *c.error);
    } else {
      ASSERT_TRUE(capture.ok()) << capture.error();
    }
    const auto calls = native_fake::recognition_calls();
    // The number of calls shows whether there was a retry: an error outside the rule must end the
    // capture after the first.
    ASSERT_EQ(calls.size(), c.attempts);
    for (const auto& call : calls) {
      EXPECT_EQ(call.image_path, png_.native());
      EXPECT_TRUE(call.fast) << "no warm-up has succeeded";
      EXPECT_EQ(call.timeout_seconds, 30.0);
      EXPECT_FALSE(call.stopped);
    }

    const auto written = events();
    // A capture writes one event however many attempts it took; the attempts are listed inside it.
    ASSERT_EQ(written.size(), 1u);
    const json::Value& event = written[0];
    EXPECT_EQ(event.at("ocrAttempts"), c.attempts);
    EXPECT_EQ(event.at("ocrAttemptMs").size(), c.attempts);
    EXPECT_EQ(event.at("status"), c.error ? "error" : "ok");
    EXPECT_EQ(event.at("error"), c.error ? json::Value(*c.error) : json::Value());
    // A failed capture has null here and not 0, so it can be told from one that found no text,
    // which the last case gives as 0.
    EXPECT_EQ(event.at("textBlockCount"), c.error ? json::Value() : json::Value(capture->blocks.size()));
    // A failed capture is reported as failed AI work; a recovered one gets a notice of its own.
    std::vector<std::string> expected_events;
    if (c.error) expected_events.push_back("ai_request: AI processing failed");
    if (c.recovered_from) expected_events.push_back("capture_ocr: OCR recovered after retry");
    std::vector<std::string> sent;
    for (const auto& e : client_->events()) sent.push_back(e.operation + ": " + e.message);
    // The complete list is compared, so a successful capture without a retry must send nothing at
    // all.
    EXPECT_EQ(sent, expected_events);
    if (c.recovered_from) {
      const auto notice = client_->events_for("capture_ocr").at(0);
      EXPECT_EQ(notice.level, telemetry::Level::info);
      // The notice carries the error of the first attempt, which the event itself leaves as null
      // because the capture succeeded. The two zeros are the durations of the two attempts.
      EXPECT_EQ(notice.data, json::Value::parse(R"({"captureMode":"selection","recognitionLevel":"fast","firstError":)" +
                                                json::write_compact(*c.recovered_from) +
                                                R"(,"ocrAttemptMs":[0,0]})"));
    }
  }
}

TEST_F(CaptureRecognition, WritesTheEventWithItsKeysInOrder) {
  // The warm-up decides the level: the fast one is used until it has succeeded, the accurate one
  // from then on.
  warmup_.set_warmed_up();
  native_fake::script_recognition({kTwoBlocks, std::nullopt});
  auto capture = recognize(CaptureMode::screen, true);
  ASSERT_TRUE(capture.ok()) << capture.error();
  EXPECT_FALSE(native_fake::recognition_calls().at(0).fast) << "the accurate level after a warm-up";
  // The image is handed over because the capture was asked to keep it.
  EXPECT_EQ(capture->image, "png-bytes");
  ASSERT_EQ(capture->blocks.size(), 2u);
  EXPECT_EQ(capture->blocks[0].text, "upper");
  // The id ends in the clock's time in nanoseconds; the event gives the same moment in
  // milliseconds as 1700000000000.
  EXPECT_EQ(capture->id, "capture-" + std::to_string(::getpid()) + "-1700000000000000000");
  EXPECT_EQ(capture->captured_at, 2500ms);

  const auto written = events();
  ASSERT_EQ(written.size(), 1u);
  const std::string pid = std::to_string(::getpid());
  // Comparing the text fixes the order of the keys, which a comparison of JSON values might not
  // show.
  EXPECT_EQ(json::write_compact(written[0]),
            R"({"schemaVersion":1,"eventType":"capture_ocr","timestampUnixMs":1700000000000,"captureMode":"screen",)"
            R"("recognitionLevel":"accurate","imageBytes":9,"imageRead":true,"ocrMs":0,"screenCaptureMs":1500,)"
            R"("imageReadMs":0,"lockWaitMs":0,"nativeMs":0,"ocrAttempts":1,"ocrAttemptMs":[0],"status":"ok",)"
            R"("error":null,"textBlockCount":2,"processId":)" +
                pid + R"(,"appVersion":")" + std::string(names::kVersion) + R"(","buildMode":"release"})");
}

TEST_F(CaptureRecognition, ARecognitionAbandonedByTheStopFailsWithoutAnEvent) {
  // The native layer answers an abandoned recognition as a passed deadline; one that had its
  // answer before the stop was raised keeps it.
  struct Case {
    const char* name;
    RecognitionOutcome outcome;
    std::optional<std::string> error;  // none: a capture
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"abandoned", {std::nullopt, "Text recognition timed out after 30 s"},
       "Could not recognize captured text: Text recognition timed out after 30 s", 0},
      {"abandoned while the image could not be read: not tried again",
       {std::nullopt, "The image could not be decoded (image reader error -3)"},
       "Could not recognize captured text: The image could not be decoded (image reader error -3)", 0},
      {"answered before the stop", {kTwoBlocks, std::nullopt}, std::nullopt, 1},
  };
  // The stop is raised once and stays in force for the three cases; the reset in the loop concerns
  // the native layer alone.
  recognition_.stop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    native_fake::reset();
    client_->clear();
    native_fake::script_recognition(c.outcome);
    auto capture = recognize();
    if (c.error) {
      ASSERT_FALSE(capture.ok());
      EXPECT_EQ(capture.error(), *c.error);
    } else {
      ASSERT_TRUE(capture.ok()) << capture.error();
    }
    const auto calls = native_fake::recognition_calls();
    // The second case has an image reader error, which would be tried again in normal running.
    // After a stop there is one call even so.
    ASSERT_EQ(calls.size(), 1u);
    // The native layer is still called, and it is told of the stop with the call.
    EXPECT_TRUE(calls[0].stopped);
    // A failure after the stop writes no event, while a recognition that had its answer is
    // recorded as usual.
    EXPECT_EQ(events().size(), c.events);
    EXPECT_TRUE(client_->events().empty()) << "work the exit cut short is no failure to report";
  }
}

TEST_F(CaptureRecognition, AnUnreadableOrEmptyImageEndsTheCapture) {
  const auto empty = folder_.path() / "empty.png";
  test_support::write_text(empty, "");
  struct Case {
    const char* name;
    std::filesystem::path png;
    CaptureMode mode;
    bool keep;
    std::string error;
    bool event;
  };
  // For an empty image the mode chooses the error: a selection gives the code SELECTION_EMPTY, a
  // screen a sentence. The length 3 in the last case is needed because a string built from the
  // literal alone would end at its first byte, the NUL. Positions count from 0, so the NUL stands
  // at the length of the path before it.
  const std::vector<Case> cases = {
      {"nothing recognized in an empty selection", empty, CaptureMode::selection, false, "SELECTION_EMPTY", true},
      {"an empty screen", empty, CaptureMode::screenInstant, true, "The captured screen was empty", true},
      {"a missing file", folder_.path() / "gone.png", CaptureMode::screen, false,
       "No such file or directory (os error 2)", false},
      {"a missing file to keep", folder_.path() / "gone.png", CaptureMode::screen, true,
       "No such file or directory (os error 2)", false},
      {"a path that a NUL byte would cut short", png_.native() + std::string("\0/x", 3), CaptureMode::screen, false,
       "The path holds a NUL byte at position " + std::to_string(png_.native().size()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    native_fake::reset();
    client_->clear();
    // Called directly and not through recognize(), which uses the fixture's own image.
    auto capture = recognize_screenshot({c.png, c.mode, c.keep, 0s, 0s}, warmup_, recognition_, clock_);
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error(), c.error);
    EXPECT_EQ(events().size(), c.event ? 1u : 0u);
    if (c.event) {
      // The emptiness is found after the recognition, so the event says "ok" although the capture
      // fails.
      EXPECT_EQ(events()[0].at("status"), "ok") << "the recognition itself succeeded";
      EXPECT_EQ(events()[0].at("imageBytes"), 0);
    } else {
      // A path that cannot be read ends the capture before the native layer is asked, which is
      // also why there is no event.
      EXPECT_TRUE(native_fake::recognition_calls().empty());
    }
  }
}

}  // namespace
}  // namespace kestro::capture_answers
