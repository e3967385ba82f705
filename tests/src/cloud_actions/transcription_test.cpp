/*
 * Feeds scripted replies to `transcription_with_detection`, which delivers the transcript through
 * a oneshot channel and returns the detection as its own result. `read` queues the reply, sends a
 * POST to obtain it, runs the function to its end and then empties the channel, so that an
 * `Outcome` shows both halves side by side. The tests check that the transcript does not depend on
 * how the detection ends, and that a detection is saved locally just when it completed validly.
 * The requested detection, the streamed events and the lookup in `saved` are tied together by
 * `id`.
 */
#include "src/cloud_actions/transcription.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "src/account/platform_http.h"
#include "src/cloud_actions/errors.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/temp_folder.h"

namespace kestro::cloud_actions {
namespace {

using namespace std::chrono_literals;
using test_support::Part;
using test_support::stream_event;
using test_support::Reply;

class TranscriptionWithDetection : public testing::CloudPlatformFixture {
 protected:
  // The starting errors are markers of their own: NOT_SENT is still there if the channel yields
  // nothing, which sets that apart from an error that was sent through it.
  struct Outcome {
    Result<json::Value> transcript = Err(std::string("NOT_SENT"));
    Result<ActionSnapshot> detection = Err(std::string("NOT_RUN"));
  };

  // Keeps the fixture's `id` but makes a new session on each call, so two reads in one test ask
  // for the same action in different sessions.
  ActionRequest detection() const {
    ActionRequest made;
    made.id = id;
    made.kind = ActionKind::kQuestionDetection;
    made.session_id = codec::Uuid::v4();
    made.audio = AudioInput{0, 4, "", std::nullopt, {}};
    return made;
  }
  // Works on a copy and overwrites any "id" already in it. Without `of` the event belongs to the
  // requested action; another id makes it a foreign one.
  json::Value with_id(json::Value data, std::optional<codec::Uuid> of = std::nullopt) const {
    data["id"] = of.value_or(id).to_string();
    return data;
  }
  // A valid completed detection. As in the real reply, `result` is a string containing JSON.
  json::Value snapshot_json(std::optional<codec::Uuid> of = std::nullopt) const {
    return with_id(json::Value{{"status", "completed"},
                               {"result", R"({"decision":"none"})"},
                               {"source", json::Value{{"provider", "groq"}, {"model", "m"}}},
                               {"timing", json::Value{{"ms", 3}}}},
                   of);
  }
  static Reply stream(std::string body) { return Reply::event_stream({Part{0ms, std::move(body)}}); }

  // Reads `reply` as a transcription that carries the detection; `cancelled` raises the stop first.
  Outcome read(Reply reply, bool cancelled = false) {
    // Queued before the POST below, which takes it. Despite the method's name the reply is often a
    // normal 200 that is meant to be read.
    fake.fail_next("POST", std::string(testing::kSubmitRoute), std::move(reply));
    auto sent = run(platform::send(transport(), "POST", "ai/actions", json::Value::object()));
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());
    auto channel = async::oneshot<Result<json::Value>>();
    // The watch starts at the given value, so with `cancelled` true the stop is already raised
    // before the first event is read.
    auto stop = async::watch(cancelled);
    Outcome outcome;
    outcome.detection = run(transcription_with_detection(folder.path(), owner(), detection(), std::move(*sent),
                                                         std::move(channel.first), stop.second));
    // Received after the function has ended: the channel keeps the one value until then. If the
    // sender went away without sending, `recv` fails and NOT_SENT stays.
    auto received = run(channel.second.recv());
    if (received.ok()) outcome.transcript = std::move(*received);
    return outcome;
  }
  // A lookup that finds nothing is a successful Result with an empty optional, so the Result is
  // opened first and then the optional is tested.
  bool saved() const { return (*local_snapshot(folder.path(), owner(), id)).has_value(); }

  test_support::TempFolder folder;
  codec::Uuid id = codec::Uuid::v4();
  const json::Value transcript = json::Value{{"text", "What is the capital of France?"}};
};

// The detection fails in all these cases, while the transcript fails only if the reply breaks
// before or at its first event. Once a valid transcript has been read, later trouble in the stream
// touches the detection alone.
TEST_F(TranscriptionWithDetection, TheTranscriptArrivesFirstAndTheDetectionEndsAsTheReplySays) {
  struct Case {
    std::string name;
    Reply reply;
    // Empty means that the transcript must arrive intact, even though the detection fails.
    std::optional<std::string> transcript_error;  // else the transcript value
    std::string detection_error;
  };
  const std::string first = stream_event("transcript", transcript);
  // A code reaches the caller only from a `detection_unavailable` event and only if it looks like
  // a platform code: CREDITS_EXHAUSTED is passed on, while "Credits" becomes
  // DETECTION_UNAVAILABLE. The code in an `error` event is not passed on either. Events out of
  // order or for another action are reported as a broken stream instead.
  std::vector<Case> cases = {
      {"plain JSON", Reply::json(200, json::write_compact(transcript)), std::nullopt, "DETECTION_UNAVAILABLE"},
      {"another media type", Reply::text(200, "hi"), "INVALID_PLATFORM_RESPONSE", "INVALID_PLATFORM_RESPONSE"},
      {"no event", stream(": keep-alive\n\n"), "NETWORK_UNAVAILABLE", "NETWORK_UNAVAILABLE"},
      {"action first", stream(stream_event("action", with_id(json::Value::object()))), "INVALID_PLATFORM_STREAM",
       "INVALID_PLATFORM_STREAM"},
      {"transcript not JSON", stream("event: transcript\ndata: {\n\n"), "INVALID_PLATFORM_STREAM",
       "INVALID_PLATFORM_STREAM"},
      {"transcript only", stream(first), std::nullopt, "DETECTION_UNAVAILABLE"},
      {"platform code", stream(first + stream_event("detection_unavailable", {{"code", "CREDITS_EXHAUSTED"}})),
       std::nullopt, "CREDITS_EXHAUSTED"},
      {"lower-case code", stream(first + stream_event("detection_unavailable", {{"code", "Credits"}})), std::nullopt,
       "DETECTION_UNAVAILABLE"},
      {"no code", stream(first + "event: detection_unavailable\ndata: x\n\n"), std::nullopt,
       "DETECTION_UNAVAILABLE"},
      {"error event", stream(first + stream_event("action", with_id({})) + stream_event("error", with_id({{"code", "FAILED"}}))),
       std::nullopt, "DETECTION_UNAVAILABLE"},
      {"delta before action", stream(first + stream_event("delta", {{"text", "x"}})), std::nullopt,
       "INVALID_PLATFORM_STREAM"},
      {"another action's snapshot",
       stream(first + stream_event("action", with_id({})) + stream_event("completed", snapshot_json(codec::Uuid::v4()))),
       std::nullopt, "INVALID_PLATFORM_STREAM"},
  };
  // Not const, because each reply is moved out when it is read.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = read(std::move(c.reply));
    if (c.transcript_error) {
      ASSERT_FALSE(outcome.transcript.ok());
      EXPECT_EQ(outcome.transcript.error(), *c.transcript_error);
    } else {
      ASSERT_TRUE(outcome.transcript.ok()) << outcome.transcript.error();
      EXPECT_EQ(*outcome.transcript, transcript);
    }
    ASSERT_FALSE(outcome.detection.ok());
    EXPECT_EQ(outcome.detection.error(), c.detection_error);
    // The cases share one `id`, so a result saved by mistake would also show up in the cases after
    // it.
    EXPECT_FALSE(saved());
  }
}

// Both reads use the same `id`, and the refused one goes first, so the empty lookup after it
// proves that nothing was written.
TEST_F(TranscriptionWithDetection, ACompletedDetectionIsSavedUnlessItNamesAnotherAction) {
  const std::string first = stream_event("transcript", transcript);
  json::Value mismatched = snapshot_json();
  mismatched["id"] = id.to_string();
  mismatched["status"] = "running";  // a "completed" event whose snapshot is inconsistent
  Outcome refused = read(stream(first + stream_event("action", with_id({})) + stream_event("completed", mismatched)));
  ASSERT_FALSE(refused.detection.ok());
  // A snapshot that has the right id but contradicts itself is an invalid response; one with
  // another action's id, in the table above, is an invalid stream.
  EXPECT_EQ(refused.detection.error(), kInvalidPlatformResponse);
  EXPECT_FALSE(saved());

  // The delta is just a fragment, {"dec, and not valid JSON by itself. The final result is the
  // whole text from the completed snapshot.
  Outcome done = read(stream(first + stream_event("action", with_id({})) + stream_event("delta", {{"text", "{\"dec"}}) +
                             stream_event("completed", snapshot_json())));
  ASSERT_TRUE(done.transcript.ok());
  EXPECT_EQ(*done.transcript, transcript);
  ASSERT_TRUE(done.detection.ok()) << done.detection.error();
  EXPECT_EQ(done.detection->result, R"({"decision":"none"})");
  auto kept = local_snapshot(folder.path(), owner(), id);
  // Checks both layers, the Result and the optional, before the next line opens them.
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ(**kept, *done.detection);
}

// The stream holds a complete, valid detection, so it is the stop alone that makes the detection
// end as cancelled and keeps it from being saved. The transcript is still handed over, although
// the stop was raised before reading began.
TEST_F(TranscriptionWithDetection, AStopNeverWithholdsTheTranscript) {
  Outcome outcome = read(stream(stream_event("transcript", transcript) + stream_event("action", with_id({})) +
                                stream_event("completed", snapshot_json())),
                         true);
  ASSERT_TRUE(outcome.transcript.ok());
  EXPECT_EQ(*outcome.transcript, transcript);
  ASSERT_FALSE(outcome.detection.ok());
  EXPECT_EQ(outcome.detection.error(), kActionCancelled);
  EXPECT_FALSE(saved());
}

}  // namespace
}  // namespace kestro::cloud_actions
