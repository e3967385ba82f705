/*
 * Runs execute against the fake account platform and checks three things: the outcome it returns,
 * the messages its progress sink received, and the requests the platform counted. A test typically
 * scripts the platform's next replies, then either waits for execute with execute_now, or starts
 * it in the background with start, cancels it or moves the manual timers, and collects it with
 * join. One action id, held by the fixture, ties together the request, the scripted snapshots and
 * the counted paths. The sink can be called on a runtime thread while the test reads, so the
 * recorded messages are shared under a mutex. Request counts add up over a whole test, so later
 * expectations include the earlier steps.
 */
#include "src/cloud_actions/execution.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/errors.h"
#include "tests/src/cloud_actions/cloud_platform_fixture.h"
#include "tests/support/eventually.h"

namespace kestro::cloud_actions {
namespace {

using namespace std::chrono_literals;
using test_support::Part;
using test_support::stream_event;
using test_support::Reply;

// The body is one part with no delay, after which the stream ends. A body without a final event
// therefore plays a stream that breaks off.
Reply stream(std::string body) { return Reply::event_stream({Part{0ms, std::move(body)}}); }

// execute against the fake platform, on timers moved by hand.
class Execute : public testing::CloudPlatformFixture {
 protected:
  using Outcome = Result<ActionSnapshot, ActionStartError>;

  // Gives an equal request on every call, since the id is fixed for the test. That is why a posted
  // body can be compared with a newly made request().
  ActionRequest request() const {
    ActionRequest made;
    made.id = id;
    made.kind = ActionKind::kScreen;
    made.text = "Question 3 on the screen";
    return made;
  }
  // Without a result the key is left out, not written as null.
  json::Value snapshot_json(std::string_view status, std::optional<std::string> result = std::nullopt) const {
    json::Value snapshot{{"id", id.to_string()}, {"status", status}};
    if (result) snapshot["result"] = *result;
    return snapshot;
  }
  // Works on its own copy of the data and sets the id of the fixture's action, so that the event
  // counts as being about this action.
  json::Value with_id(json::Value data) const {
    data["id"] = id.to_string();
    return data;
  }
  std::string action_path() const { return std::string(testing::kActionsRoute) + id.to_string(); }
  // Counts only posts to the submit route itself. A post to the action's "/recover" path is not a
  // submission.
  std::size_t submissions() const { return requests("POST", std::string(testing::kSubmitRoute)); }

  // Records every message; fails from message number `fail_from` (1-based) on.
  ProgressSink sink(std::size_t fail_from = 0) {
    // The message is stored before the failure is decided, so a refused message shows up in
    // messages() too. With fail_from 2, the first message is accepted, and the second is recorded
    // and then refused; 0 never fails. The lambda keeps a pointer to the fixture, so a started
    // action has to be joined before the test ends.
    return [this, fail_from](const ActionProgress& message) -> Status {
      std::lock_guard lock(mutex);
      progress.push_back(json::to_value(message));
      if (fail_from != 0 && progress.size() >= fail_from) return Err(std::string("CHANNEL_CLOSED"));
      return {};
    };
  }
  // Returns a copy made under the lock, because the sink may append from a runtime thread while
  // the test compares.
  std::vector<json::Value> messages() {
    std::lock_guard lock(mutex);
    return progress;
  }
  json::Value waiting(bool on) const { return {{"type", "waiting"}, {"id", id.to_string()}, {"waiting", on}}; }
  json::Value delta(std::string text, bool reset = false) const {
    return {{"type", "delta"}, {"id", id.to_string()}, {"text", std::move(text)}, {"reset", reset}};
  }

  // Blocks the test thread until execute ends, so nobody can advance the timers meanwhile. Use it
  // only where execute finishes without a timer having to fire; otherwise use start and join.
  Outcome execute_now(ProgressSink progress) {
    return run(execute(transport(), request(), action.cancel_receiver(), std::move(progress)));
  }
  // Leaves the test thread free to cancel or to advance the timers while execute is parked. The
  // handle must be passed to join to get the outcome.
  async::JoinHandle<Outcome> start(ProgressSink progress) {
    return async::spawn_joinable(runtime, execute(transport(), request(), action.cancel_receiver(), std::move(progress)));
  }
  Outcome join(async::JoinHandle<Outcome>& handle) { return run(handle.join()); }

  // `rejected` true means that the action certainly did not start; false leaves open that it did.
  // A failed ASSERT returns from this helper only, not from the test that called it.
  static void expect_error(const Outcome& outcome, std::string_view code, bool rejected, std::string_view what = "") {
    ASSERT_FALSE(outcome.ok()) << what;
    EXPECT_EQ(outcome.error(), (ActionStartError{std::string(code), rejected})) << what;
  }

  codec::Uuid id = codec::Uuid::v4();
  CloudActionStore actions;
  // Registers the fixture's action as active; its cancel receiver is what actions.cancel(id,
  // owner()) reaches inside a running execute. Members are initialised in the order they are
  // declared, so `id` and `actions` must stay above this line.
  ActiveAction action = *actions.begin(id, owner(), ActionKind::kScreen);
  std::mutex mutex;
  // Guarded by `mutex`: written by the sink, read through messages().
  std::vector<json::Value> progress;
};

TEST_F(Execute, AJsonReplyIsReadByItsExactMediaType) {
  const std::string body = json::write_compact(snapshot_json("completed", "The answer is 42."));
  struct Case {
    const char* content_type;  // none: no header
    bool read;
  };
  // The type is compared after parameters and surrounding spaces are cut off, but with case kept:
  // " application/json ;charset=utf-8" is read, "Application/JSON" is not. A longer type that
  // merely begins the same, such as "application/json-seq", does not pass either.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {" application/json ;charset=utf-8", true},
      {"Application/JSON", false},
      {"application/json-seq", false},
      {"text/plain", false},
      {"application/json; name=\xc3\xa9", false},  // not visible ASCII: no type at all
      {nullptr, false},
  };
  for (const Case& c : cases) {
    Reply reply = Reply::text(200, body, c.content_type ? c.content_type : "");
    // An empty type passed to Reply::text is not the same as no header, so the headers are emptied
    // for the case that tests a reply without one.
    if (!c.content_type) reply.headers.clear();
    fake.fail_next("POST", std::string(testing::kSubmitRoute), reply);
    auto done = execute_now(sink());
    if (c.read) {
      ASSERT_TRUE(done.ok()) << (c.content_type ? c.content_type : "none");
      EXPECT_EQ(done->result, "The answer is 42.");
    } else {
      // Not marked as rejected: the platform answered 200, so the action may well have started
      // even though its reply cannot be read.
      expect_error(done, kInvalidPlatformResponse, false, c.content_type ? c.content_type : "none");
    }
  }
  // Unlike an unclear stream, an unreadable plain reply is not followed by a lookup of the action.
  // None of the replies produced a progress message.
  EXPECT_EQ(requests("GET", action_path()), 0u);
  EXPECT_TRUE(messages().empty());

  // A snapshot about another action is no answer.
  json::Value other = snapshot_json("completed", "x");
  other["id"] = codec::Uuid::v4().to_string();
  fake.script_action_start(other);
  expect_error(execute_now(sink()), kInvalidPlatformResponse, false);
}

TEST_F(Execute, StreamedDeltasReachTheSinkInOrderBeforeTheSnapshot) {
  // The second delta resets the text to "The answer". The third has the text "true" where a
  // boolean is expected, which does not count as a reset, so " is 42." is appended. Read as a
  // reset, it would leave only " is 42." on display.
  fake.script_action_events({{"action", snapshot_json("running")},
                             {"delta", {{"text", "The ans"}}},
                             {"delta", {{"text", "The answer"}, {"reset", true}}},
                             {"delta", {{"text", " is 42."}, {"reset", "true"}}},
                             {"completed", with_id({{"status", "completed"}, {"result", "The answer is 42."},
                                                    {"source", {{"provider", "groq"}, {"model", "m1"}}},
                                                    {"timing", {{"ms", 812}}}})}});
  auto done = execute_now(sink());
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->status, ActionStatus::kCompleted);
  EXPECT_EQ(done->result, "The answer is 42.");
  // The first delta goes out at once; the clock stands still, so the others are held and go out
  // together before the end: the reset and the text after it.
  EXPECT_EQ(messages(), (std::vector<json::Value>{delta("The ans"), delta("The answer is 42.", true)}));
  // The completed event carries the whole snapshot, so nothing has to be fetched.
  EXPECT_EQ(requests("GET", action_path()), 0u);

  // The request went out as the platform reads it.
  const auto posted = fake.requests_to(testing::kSubmitRoute);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, json::write_compact(json::to_value(request())));
}

// Every unclear end of a stream is settled by the platform's snapshot.
TEST_F(Execute, AnUnclearStreamIsSettledByTheSnapshot) {
  // The valid opening of a stream. Cases that put something before it, or leave it out, test the
  // rule that the action event comes first.
  const std::string accepted = stream_event("action", snapshot_json("running"));
  // Where it follows a violation, a valid end would be taken by a reader that let the violation pass.
  const std::string completed =
      stream_event("completed", with_id({{"status", "completed"}, {"result", "Taken from the stream."}}));
  // The case list also has an error with a code of 64 characters. Both lengths end in a fetch, so
  // the outcome here does not depend on the code's length.
  const std::string code65(65, 'A');
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"a delta before the action", stream_event("delta", {{"text", "x"}}) + accepted + completed},
      {"a second action", accepted + accepted + completed},
      {"an action for another id", stream_event("action", {{"id", codec::Uuid::v4().to_string()}}) + completed},
      {"an action whose id is no text", stream_event("action", {{"id", 7}}) + completed},
      {"a nameless event", accepted + "data: " + json::write_compact(snapshot_json("running")) + "\n\n" + completed},
      {"an unknown event", accepted + stream_event("progress", {{"text", "x"}}) + completed},
      {"a delta without text", accepted + stream_event("delta", {{"reset", true}}) + completed},
      {"data that is not JSON", accepted + "event: delta\ndata: {text\n\n" + completed},
      {"invalid UTF-8", accepted + "event: delta\ndata: {\"text\":\"\xff\"}\n\n" + completed},
      {"an error with a lower-case code", accepted + stream_event("error", with_id({{"code", "Credits_EXHAUSTED"}}))},
      {"an error with a 65-character code", accepted + stream_event("error", with_id({{"code", code65}}))},
      {"an error before the action", stream_event("error", with_id({{"code", "CREDITS_EXHAUSTED"}}))},
      {"an error", accepted + stream_event("error", with_id({{"code", std::string(64, 'A')}}))},
      {"completed without result", accepted + stream_event("completed", with_id({{"status", "failed"}}))},
      {"completed before the action", completed},
      {"the stream ends early", accepted + stream_event("delta", {{"text", "x"}})},
      {"a last event without its blank line", accepted + "event: completed\ndata: {}"},
  };
  // The platform's count of GET requests is never reset, so the expected number grows by one with
  // each case.
  std::size_t fetches = 0;
  for (const Case& c : cases) {
    // The snapshot says failed, while the events appended to many of the bodies say completed. The
    // status of the outcome therefore shows which of the two was believed.
    fake.set_action(id.to_string(), snapshot_json("failed"));
    fake.fail_next("POST", std::string(testing::kSubmitRoute), stream(c.body));
    auto done = execute_now(sink());
    ASSERT_TRUE(done.ok()) << c.what << ": " << done.error().code;
    EXPECT_EQ(done->status, ActionStatus::kFailed) << c.what;
    EXPECT_EQ(requests("GET", action_path()), ++fetches) << c.what;
  }
  // An unclear stream is only looked up; the action is not cancelled because of it.
  EXPECT_EQ(requests("DELETE", action_path()), 0u);

  // The snapshot's own failure is the outcome, and not a refusal.
  fake.fail_next("POST", std::string(testing::kSubmitRoute), stream(accepted));
  fake.fail_next("GET", action_path(), Reply::json(503, R"({"error":{"code":"PLATFORM_UNAVAILABLE"}})"));
  // The code comes from the body of the failed GET. It is not a rejection, because the stream had
  // already confirmed the action.
  expect_error(execute_now(sink()), "PLATFORM_UNAVAILABLE", false);

  // A completed event whose data is no snapshot is an error of its own, without a fetch.
  fake.fail_next("POST", std::string(testing::kSubmitRoute),
                 stream(accepted + stream_event("completed", with_id({{"status", "done"}, {"result", "x"}}))));
  // "done" is not a status a snapshot can have. The event is in the right place and about the
  // right action, yet it ends in an error and not in a lookup.
  expect_error(execute_now(sink()), kInvalidPlatformStream, false);
  // The one extra GET is the one answered with 503 above; `fetches` was not raised for it.
  EXPECT_EQ(requests("GET", action_path()), fetches + 1);
}

TEST_F(Execute, TheEventStreamIsCappedOverItsRawBytes) {
  // The keep-alive comment yields no event but its bytes count. With a cap of body.size() the
  // reader reaches the end; with one byte less it fails, although the action event alone would
  // fit.
  const std::string body = stream_event("action", snapshot_json("running")) + ": keep-alive\n\n";
  for (std::size_t cap : {body.size(), body.size() - 1}) {
    fake.fail_next("POST", std::string(testing::kSubmitRoute), stream(body));
    // The lambda captures nothing and takes its inputs by value. Parameters are kept in the
    // coroutine's own frame, while captures would stay in the lambda object.
    auto outcome = run([](platform::PlatformTransport account, std::size_t limit) -> asio::awaitable<std::string> {
      auto sending = platform::send(std::move(account), "POST", "ai/actions", json::Value::object());
      auto sent = co_await std::move(sending);
      if (!sent.ok()) co_return sent.error();
      PlatformEvents events(std::move(sent).value(), limit);
      std::string seen;
      while (true) {
        auto reading = events.next();
        auto next = co_await std::move(reading);
        if (!next.ok()) co_return seen + next.error();
        // A result that is ok but empty marks the regular end of the stream; a broken stream comes
        // back as an error in the branch above.
        if (!*next) co_return seen + "end";
        seen += (*next)->event + " ";
      }
    }(transport(), cap));
    ASSERT_TRUE(outcome.ok());
    if (cap == body.size()) {
      EXPECT_EQ(*outcome, "action end");
    } else {
      // Only the end of the text is compared, so the check does not depend on whether the action
      // event was handed out before the cap was hit.
      EXPECT_TRUE(outcome->ends_with(kInvalidPlatformStream)) << *outcome;
    }
  }
}

TEST_F(Execute, AClosedProgressChannelCancelsTheActionOnThePlatform) {
  fake.script_action_events({{"action", snapshot_json("running")},
                             {"delta", {{"text", "one"}}},
                             {"delta", {{"text", "two"}}},
                             {"delta", {{"text", "three"}}}});
  // "one" goes out at once and is accepted. "two" and "three" are held and leave together as the
  // second message, which the sink records and refuses. That refusal is treated as a cancel and
  // leads to a single DELETE.
  auto done = execute_now(sink(2));
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->status, ActionStatus::kCancelled);
  EXPECT_EQ(messages(), (std::vector<json::Value>{delta("one"), delta("twothree")}));
  EXPECT_EQ(requests("DELETE", action_path()), 1u);
  EXPECT_EQ(requests("GET", action_path()), 0u);
}

// A flood of tiny deltas reaches the sink as a few messages whose text, applied in order, is the
// streamed text, whatever the pieces and resets.
TEST_F(Execute, AFloodOfDeltasReachesTheSinkCoalescedWithTheSameText) {
  std::string body = stream_event("action", snapshot_json("running"));
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    // Two resets in a row: the later one wins, so the text starts again with the piece of i = 7001
    // and ends up 12999 characters long.
    const bool reset = i == 7000 || i == 7001;
    const std::string piece(1, static_cast<char>('a' + i % 26));
    body += reset ? stream_event("delta", {{"text", piece}, {"reset", true}}) : stream_event("delta", {{"text", piece}});
    expected = reset ? piece : expected + piece;
  }
  body += stream_event("completed", with_id({{"status", "completed"}, {"result", expected}}));
  fake.fail_next("POST", std::string(testing::kSubmitRoute), stream(body));
  auto done = execute_now(sink());
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->result, expected);
  const std::vector<json::Value> sent = messages();
  // The clock does not move: the first piece goes out at once, and the other 19999 are held and
  // sent as one message at the end.
  ASSERT_EQ(sent.size(), 2u);
  std::string shown;
  for (const json::Value& message : sent) {
    // Applies a message as its receiver has to: a reset replaces the text shown so far, anything
    // else is appended.
    shown = message["reset"].get<bool>() ? message["text"].get<std::string>() : shown + message["text"].get<std::string>();
  }
  EXPECT_EQ(shown, expected);
  // The held pieces include the resets, so the joined message must itself be a reset. Otherwise
  // its text would be appended to the first "a".
  EXPECT_EQ(sent[1]["reset"], true);
}

// Held text goes out once its interval has passed, also while the stream is quiet.
TEST_F(Execute, HeldTextGoesOutOneIntervalAfterThePreviousMessage) {
  fake.set_action(id.to_string(), snapshot_json("running"));
  fake.fail_next("POST", std::string(testing::kSubmitRoute),
                 Reply::event_stream({Part{0ms, stream_event("action", snapshot_json("running")) +
                                                    stream_event("delta", {{"text", "a"}}) +
                                                    stream_event("delta", {{"text", "b"}})},
                                      Part{10min, stream_event("delta", {{"text", " never"}})}}));
  // Started in the background, because the test has to move the clock while execute is still
  // reading the stream.
  auto running = start(sink());
  // The pacer waits on a timer only while it holds text: here "b".
  ASSERT_TRUE(timers->wait_for_pending(1));
  EXPECT_EQ(messages(), std::vector<json::Value>{delta("a")});
  EXPECT_EQ(timers->next_due(), timers->now() + kDeltaInterval);
  // Stops one millisecond short of the interval to show that nothing leaves early; the next step
  // covers the last millisecond.
  timers->advance(kDeltaInterval - 1ms);
  EXPECT_EQ(messages(), std::vector<json::Value>{delta("a")});
  timers->advance(1ms);
  // Advancing the timers only wakes the pacer. The sink is then called on a runtime thread, so the
  // test has to wait for the message.
  ASSERT_TRUE(test_support::eventually([&] { return messages().size() == 2; }));
  EXPECT_EQ(messages(), (std::vector<json::Value>{delta("a"), delta("b")}));
  // The stream would stay open long after the test, so a cancel is what ends execute here.
  ASSERT_TRUE(*actions.cancel(id, owner()));
  auto done = join(running);
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->status, ActionStatus::kCancelled);
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(Execute, ACancelWhileTheStreamIsReadIsForwardedToThePlatform) {
  fake.set_action(id.to_string(), snapshot_json("running"));
  // The stream stalls after its first delta until the server stops.
  fake.fail_next("POST", std::string(testing::kSubmitRoute),
                 Reply::event_stream({Part{0ms, stream_event("action", snapshot_json("running")) +
                                                    stream_event("delta", {{"text", "Half"}})},
                                      Part{10min, stream_event("delta", {{"text", " never"}})}}));
  auto running = start(sink());
  // Waits for the first delta, so that the cancel arrives while the stream is being read and not
  // during the submission.
  ASSERT_TRUE(test_support::eventually([&] { return messages().size() == 1; }));
  ASSERT_TRUE(*actions.cancel(id, owner()));
  auto done = join(running);
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->status, ActionStatus::kCancelled);
  EXPECT_EQ(messages(), std::vector<json::Value>{delta("Half")});
  // One DELETE settles the action as cancelled, without a GET afterwards.
  EXPECT_EQ(requests("DELETE", action_path()), 1u);
  EXPECT_EQ(requests("GET", action_path()), 0u);
}

TEST_F(Execute, ASubmissionThatMayHaveArrivedIsLookedUp) {
  // The platform lost the action: it is asked once to recover it.
  fake.fail_next("POST", std::string(testing::kSubmitRoute), Reply::json(503, R"({"error":{"code":"NETWORK_UNAVAILABLE"}})"));
  // The lookup does not find the action by a plain GET, only after the post to its "/recover"
  // path. The expected order is submission, GET, recover, and no second submission.
  fake.set_recoverable_action(id.to_string(), snapshot_json("completed", "Recovered."));
  auto done = execute_now(sink());
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->result, "Recovered.");
  EXPECT_EQ(requests("GET", action_path()), 1u);
  EXPECT_EQ(requests("POST", action_path() + "/recover"), 1u);
  EXPECT_EQ(submissions(), 1u);

  // A refusal is passed on, marked by whether the action certainly did not start.
  for (auto [code, rejected] : {std::pair{"CREDITS_EXHAUSTED", true}, std::pair{"TRANSCRIPT_NOT_CONFIRMED", true},
                                std::pair{"PLATFORM_UNAVAILABLE", false}}) {
    fake.fail_next("POST", std::string(testing::kSubmitRoute),
                   Reply::json(503, json::write_compact(json::Value{{"error", {{"code", code}}}})));
    // All three replies have status 503, so the code alone decides whether the action counts as
    // rejected.
    expect_error(execute_now(sink()), code, rejected, code);
  }
  // Still the one GET from the recovery above: these refusals are passed on without looking the
  // action up.
  EXPECT_EQ(requests("GET", action_path()), 1u);
}

TEST_F(Execute, ARefusedRequestOrAnEarlyCancelSendsNothing) {
  ActionRequest blank = request();
  blank.text = "   ";
  // The blank text is refused before anything is sent, so the action certainly did not start. This
  // check runs before the cancel, because the action stays cancelled from then on.
  expect_error(run(execute(transport(), blank, action.cancel_receiver(), sink())), kInvalidBody, true);
  ASSERT_TRUE(*actions.cancel(id, owner()));
  expect_error(execute_now(sink()), kActionCancelled, true);
  // Both counts are needed: the route counted here ends in a slash, so it does not match posts to
  // the submit route.
  EXPECT_EQ(action_requests(), 0u);
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(Execute, ARateLimitedStartWaitsFiveSecondsAndSaysSo) {
  // The body holds no error code; status 429 alone makes execute wait. The reply is used once, so
  // the second attempt gets the scripted start.
  fake.fail_next("POST", std::string(testing::kSubmitRoute), Reply::json(429, "{}"));
  fake.script_action_start(snapshot_json("completed", "Admitted."));
  auto running = start(sink());
  // Once the timer is pending, the first attempt and the waiting notice are done. The checks that
  // follow are stable, and the advance cannot come too early.
  ASSERT_TRUE(timers->wait_for_pending(1));
  EXPECT_EQ(timers->next_due(), timers->now() + 5s);
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(messages(), std::vector<json::Value>{waiting(true)});
  timers->advance(5s);
  auto done = join(running);
  ASSERT_TRUE(done.ok()) << done.error().code;
  EXPECT_EQ(done->result, "Admitted.");
  EXPECT_EQ(submissions(), 2u);
  // Admission takes the notice back with a second message. A wait that ends without admission does
  // not send it.
  EXPECT_EQ(messages(), (std::vector<json::Value>{waiting(true), waiting(false)}));
}

TEST_F(Execute, TheTokenIsRenewedBeforeARetry) {
  // A sign-out during the wait: the renewal before the next attempt refuses.
  fake.fail_next("POST", std::string(testing::kSubmitRoute), Reply::json(429, "{}"));
  // Taken here and not inside start, because the test needs the transport's session_generation
  // after execute has been given its own copy.
  platform::PlatformTransport account = transport();
  auto running = async::spawn_joinable(runtime, execute(account, request(), action.cancel_receiver(), sink()));
  ASSERT_TRUE(timers->wait_for_pending(1));
  // The counter is reached through a pointer that both copies of the transport share, so the
  // running execute sees the change.
  account.session_generation->fetch_add(1);
  timers->advance(5s);
  expect_error(join(running), kAuthRequired, false);
  // The renewal fails before the second attempt, so the platform sees only the first submission.
  EXPECT_EQ(submissions(), 1u);
}

TEST_F(Execute, ABusySlotIsRetriedEverySecondForSixtySeconds) {
  fake.fail_next("POST", std::string(testing::kSubmitRoute), Reply::json(409, R"({"error":{"code":"ACTION_SLOT_BUSY"}})"),
                 1000);
  auto running = start(sink());
  // Attempts are made at seconds 0 to 59, which is 60 in all. In round `second` the platform has
  // seen second + 1 submissions and the next timer is one second away. The last advance reaches 60
  // seconds, where execute gives up without another attempt.
  for (int second = 0; second < 60; ++second) {
    ASSERT_TRUE(timers->wait_for_pending(1)) << second;
    ASSERT_EQ(timers->next_due(), timers->now() + 1s) << second;
    ASSERT_EQ(submissions(), static_cast<std::size_t>(second + 1));
    timers->advance(1s);
  }
  expect_error(join(running), kActionSlotBusy, true);
  EXPECT_EQ(submissions(), 60u);
  // The notice is sent once for the whole wait, not once per attempt.
  EXPECT_EQ(messages(), std::vector<json::Value>{waiting(true)});
}

TEST_F(Execute, WaitingForAdmissionEndsOnCancelOrAClosedChannel) {
  fake.fail_next("POST", std::string(testing::kSubmitRoute), Reply::json(429, "{}"));
  auto running = start(sink());
  ASSERT_TRUE(timers->wait_for_pending(1));
  ASSERT_TRUE(*actions.cancel(id, owner()));
  // Rejected, although a submission was sent: the platform had refused it with 429, so no action
  // started.
  expect_error(join(running), kActionCancelled, true);
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(action_requests(), 0u) << "nothing to cancel on the platform";

  // Nobody receives the waiting notice: the action is no longer wanted.
  fake.fail_next("POST", std::string(testing::kSubmitRoute), Reply::json(429, "{}"));
  // The member's action is already cancelled, so a new one is begun to get a cancel receiver that
  // has not fired. request() still uses the fixture's id; only the receiver comes from the new
  // action.
  ActiveAction again = std::move(action);
  action = *actions.begin(codec::Uuid::v4(), owner(), ActionKind::kScreen);
  // With sink(1) the very first message, the waiting notice, is refused. That ends the wait at
  // once, with the same outcome as a cancel.
  expect_error(execute_now(sink(1)), kActionCancelled, true);
  EXPECT_EQ(submissions(), 2u);
  // Giving up must not leave the five-second timer behind.
  EXPECT_EQ(timers->pending(), 0u);
}

}  // namespace
}  // namespace kestro::cloud_actions
