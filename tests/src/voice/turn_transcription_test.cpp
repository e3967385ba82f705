// The per-turn transcription of a Listen run against the fake platform: which turns carry a
// detection and where its prefetch goes, what a refused detection or an odd reply leaves, how
// failures are sorted, and the wait for the connection on a hand-driven clock.
#include "src/voice/session/transcription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "src/cloud_actions/errors.h"
#include "src/voice/session/dialogue.h"
#include "tests/src/voice/listen_cloud_fixture.h"

namespace kestro::voice::turn_transcription_test {
namespace {

using namespace std::chrono_literals;
using cloud_fixture::platform_error;
using cloud_fixture::session_route;
using test_support::eventually;
using test_support::Part;
using test_support::stream_event;
using test_support::Reply;

// These bytes are not a real recording. The handlers in these tests answer from the JSON body and
// do not look at the audio, so no test here depends on its content.
const std::vector<std::uint8_t> kWav{0x00, 0x01, 0x02};

// The detection of `body` completed, after the transcript `text`.
Reply detecting_reply(const json::Value& body, const json::Value& transcript) {
  // Call this only for a body that carries a detection. The id comes from the request and is
  // echoed in both the action and the completed event, so the reply belongs to the detection the
  // turn planned.
  const std::string id = body["detection"]["id"].get<std::string>();
  json::Value completed{{"id", id},
                        {"status", "completed"},
                        {"result", R"({"questions":[]})"},
                        {"source", json::Value{{"provider", "groq"}, {"model", "m"}}}};
  // The transcript is a part of its own and comes first, while action and completed share the
  // second part. The turn therefore has to pick two events out of one piece of the stream.
  return Reply::event_stream({Part{0ms, stream_event("transcript", transcript)},
                              Part{0ms, stream_event("action", json::Value{{"id", id}}) + stream_event("completed", completed)}});
}

// Returns the keys in the iteration order of the parsed object. The tests compare whole vectors,
// so an expected list must name its keys in that same order.
std::vector<std::string> keys_of(const std::string& body) {
  const json::Value parsed = json::parse(body).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Each call of turn_context builds a new context, but `rejected`, `dialogue` and the stop channel
// belong to the fixture. What one turn leaves there is seen by the next turn of the same test. The
// tests steer a waiting turn from outside through `session`, by its reconnecting flag and its
// generation.
class TurnTranscriptionTest : public cloud_fixture::TranscribeRouteTest {
 protected:
  TurnTranscriptionTest() {
    // A request with a detection gets an event stream and one without gets plain JSON. Both carry
    // the same text, so a test can expect one result whichever way the turn asked. Tests that need
    // failures replace this handler.
    answer_with([](const json::Value& body) {
      if (body.contains("detection")) return detecting_reply(body, json::Value{{"text", "Is it Paris?"}});
      return Reply::json(200, R"({"text":"Is it Paris?","timing":null})");
    });
    session = open_installed();
  }


  // The default language is why "language" shows up among the expected body keys. Without a
  // prefetcher the turn has nothing to plan a detection with and sends only audio and language.
  std::shared_ptr<const transcription::CloudSession> turn_context(bool with_prefetcher,
                                                                  std::optional<std::string> language = "fr") {
    TranscriptionContext transcribing{context()};
    // Shares the fixture's object instead of a new one, so a detection refused in one turn is
    // still known to the context of a later turn.
    transcribing.rejected = rejected;
    std::shared_ptr<Prefetcher> prefetcher;
    if (with_prefetcher) {
      PrefetchContext planning;
      planning.store = voice;
      planning.data_directory = [path = data.path()] { return Result<std::filesystem::path>(path); };
      planning.detection_context = [](std::string) -> asio::awaitable<Result<std::string>> {
        co_return std::string("context");
      };
      // The prefetcher keeps a plain pointer to the fixture's clock, so it must not outlive the
      // fixture.
      planning.clock = &clock;
      prefetcher = std::make_shared<Prefetcher>(std::move(planning), "project-1",
                                                std::string(cloud_fixture::kSessionText), dialogue);
    }
    // `stop.second` is the receiving end of the channel that tests flip with
    // `stop.first.send_replace`, which is how a turn learns of a stop while it runs.
    return std::make_shared<const transcription::CloudSession>(transcription::CloudSession{
        .transcription = std::move(transcribing),
        .session_id = std::string(cloud_fixture::kSessionText),
        .language = std::move(language),
        .stop = stop.second,
        .owner = owner,
        .prefetcher = std::move(prefetcher),
    });
  }

  // Blocks until the turn is over. A turn that waits for the connection would hold the test here
  // while nobody moves the clock, so those tests use turn_later.
  Result<std::string> turn(std::shared_ptr<const transcription::CloudSession> context, Source source) {
    return run(transcription::transcribe_turn(std::move(context), kWav, source));
  }
  // Starts the turn on the runtime and returns at once, leaving the test free to change the
  // session, the clock or the stop flag while the turn waits.
  async::JoinHandle<Result<std::string>> turn_later(Source source = Source::system) {
    return async::spawn_joinable(runtime, transcription::transcribe_turn(turn_context(false), kWav, source));
  }

  std::vector<std::string> sent() const { return bodies(session_route("transcribe")); }
  // A failed turn is in its ten-second wait for the connection.
  bool in_connection_wait() { return timers->next_due() == clock.monotonic() + 10s; }
  // The lock guard is a temporary released at the end of the statement. Don't call this while the
  // test itself holds the dialogue.
  std::size_t queued_prefetches() { return run(dialogue->lock()).value()->prefetches.queue().size(); }

  std::shared_ptr<RejectedParts> rejected = std::make_shared<RejectedParts>();
  SharedDialogue dialogue = std::make_shared<async::Mutex<Dialogue>>();
  std::shared_ptr<CloudSession> session;
};

TEST_F(TurnTranscriptionTest, OnlyTurnsOfTheOtherPartyWithAPrefetcherCarryADetection) {
  struct Case {
    const char* name;
    bool prefetcher;
    Source source;
    std::vector<std::string> keys;
    std::size_t queued;
  };
  // All cases share one dialogue, so `queued` is a running total: the first turn adds one prefetch
  // and the other two leave it at 1.
  const Case cases[] = {
      {"system audio", true, Source::system, {"audio", "detection", "language"}, 1},
      {"microphone", true, Source::microphone, {"audio", "language"}, 1},
      {"no prefetcher", false, Source::system, {"audio", "language"}, 1},
  };
  for (const Case& c : cases) {
    auto text = turn(turn_context(c.prefetcher), c.source);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
    EXPECT_EQ(*text, "Is it Paris?") << c.name;
    EXPECT_EQ(keys_of(sent().back()), c.keys) << c.name;
    EXPECT_EQ(queued_prefetches(), c.queued) << c.name;
  }
  // The queued prefetch is the detection of that turn, with its text.
  auto held = run(dialogue->lock()).value();
  // The reference points into the locked dialogue, so `held` has to stay alive as long as `queued`
  // is used.
  const Prefetch& queued = held->prefetches.queue().front();
  EXPECT_EQ(queued.text, "Is it Paris?");
  EXPECT_EQ(json::to_value(queued.request.id), json::parse(sent().front()).value()["detection"]["id"]);
}

TEST_F(TurnTranscriptionTest, ARefusedDetectionOrAReplyThatIsNoTranscriptQueuesNothing) {
  // The transcript event has no "text". The turn fails although a completed detection follows in
  // the same stream, and that detection must not be queued.
  answer_with([](const json::Value& body) {
    return detecting_reply(body, json::Value{{"timing", nullptr}});
  });
  EXPECT_EQ(turn(turn_context(true), Source::system).error(), platform::kInvalidPlatformResponse);
  EXPECT_EQ(queued_prefetches(), 0u);

  // Only requests with a detection are refused. The turn can still succeed by asking again without
  // it, which is why the last body sent holds just audio and language.
  answer_with([](const json::Value& body) {
    if (body.contains("detection")) return platform_error(400, "INVALID_BODY");
    return Reply::json(200, R"({"text":"Is it Paris?","timing":null})");
  });
  EXPECT_EQ(turn(turn_context(true), Source::system).value(), "Is it Paris?");
  EXPECT_TRUE(rejected->detection);
  EXPECT_EQ(queued_prefetches(), 0u);
  EXPECT_EQ(keys_of(sent().back()), (std::vector<std::string>{"audio", "language"}));
  // From now on planned detections stay at home.
  EXPECT_TRUE(turn(turn_context(true), Source::system).ok());
  EXPECT_EQ(keys_of(sent().back()), (std::vector<std::string>{"audio", "language"}));
}

TEST(ClassifyFailureTest, NetworkAndLeaseFailuresWaitUnlessStoppingAndATimeoutWhileReconnectingIsANetworkFailure) {
  struct Case {
    std::string_view code;
    bool stopping;
    bool reconnecting;
    bool wait;
    std::string_view result;
  };
  // A timeout counts as a network failure only while reconnecting, and stopping is applied after
  // that: the same timeout gives NETWORK_UNAVAILABLE with a wait, or LISTEN_FINISHING without one
  // when stopping. Codes outside the network and lease group, such as RATE_LIMITED, pass unchanged
  // even when both flags are set.
  const Case cases[] = {
      {"PROVIDER_TIMEOUT", false, true, true, "NETWORK_UNAVAILABLE"},
      {"PROVIDER_TIMEOUT", true, true, false, "LISTEN_FINISHING"},
      {"PROVIDER_TIMEOUT", false, false, false, "PROVIDER_TIMEOUT"},
      {"NETWORK_UNAVAILABLE", true, false, false, "LISTEN_FINISHING"},
      {"NETWORK_UNAVAILABLE", false, false, true, "NETWORK_UNAVAILABLE"},
      {"LISTEN_LEASE_REQUIRED", true, true, false, "LISTEN_FINISHING"},
      {"LISTEN_LEASE_REQUIRED", false, false, true, "LISTEN_LEASE_REQUIRED"},
      {"RATE_LIMITED", true, true, false, "RATE_LIMITED"},
      {"ACTION_CANCELLED", false, false, false, "ACTION_CANCELLED"},
  };
  for (const Case& c : cases) {
    auto classified = transcription::classify_failure(c.code, c.stopping, c.reconnecting);
    EXPECT_EQ(classified.wait_for_connection, c.wait) << c.code << " " << c.stopping << c.reconnecting;
    EXPECT_EQ(classified.code, c.result) << c.code << " " << c.stopping << c.reconnecting;
  }
}

TEST(RecognitionLanguageTest, OnlyTheServicesTwoLetterCodesByteForByte) {
  for (std::string_view code : {"de", "yo", "en", "zh", "haw"}) {
    auto language = transcription::recognition_language(code);
    // "haw" is the one entry of this list that must be refused, because it has three letters.
    if (code == "haw") {
      EXPECT_FALSE(language);
    } else {
      EXPECT_EQ(language, std::string(code));
    }
  }
  // Nothing is trimmed, lowercased or cut down to its first part. "iw" has the right shape and is
  // still refused, so the shape alone does not decide.
  for (std::string_view code : {"auto", "DE", "pt-BR", "", "de ", "iw"}) {
    EXPECT_FALSE(transcription::recognition_language(code)) << code;
  }
}

TEST_F(TurnTranscriptionTest, AFailureWhileStoppingIsReportedAsFinishingAtOnce) {
  answer_with([](const json::Value&) { return platform_error(503, "NETWORK_UNAVAILABLE"); });
  // The stop is set before the turn starts, so the failure is already classified as stopping. The
  // turn returns without the clock being moved.
  stop.first.send_replace(true);
  EXPECT_EQ(turn(turn_context(false), Source::system).error(), "LISTEN_FINISHING");
  EXPECT_FALSE(session->reconnecting_value());
  stop.first.send_replace(false);

  // Not a failure of the connection: back at once.
  answer_with([](const json::Value&) { return platform_error(429, "RATE_LIMITED"); });
  EXPECT_EQ(turn(turn_context(false), Source::system).error(), "RATE_LIMITED");
  EXPECT_FALSE(session->reconnecting_value());
}

TEST_F(TurnTranscriptionTest, ALeaseFailureMarksTheSessionReconnectingAndWaitsForItsReturnOrTenSeconds) {
  answer_with([](const json::Value&) { return platform_error(409, "LISTEN_LEASE_REQUIRED"); });
  auto waiting = turn_later();
  // The turn sets this flag itself after the refusal, on the runtime, so the test has to poll for
  // it.
  ASSERT_TRUE(eventually([&] { return session->reconnecting_value(); }));
  EXPECT_FALSE(waiting.is_finished());
  session->set_reconnecting(false);
  EXPECT_EQ(joined(waiting).error(), "LISTEN_LEASE_REQUIRED");

  // Nobody brings the connection back: ten seconds.
  auto capped = turn_later();
  ASSERT_TRUE(eventually([&] { return session->reconnecting_value(); }));
  advance_exactly(10s);
  EXPECT_EQ(joined(capped).error(), "LISTEN_LEASE_REQUIRED");
  // The expired wait does not clear the flag. The next turn therefore cannot be recognised by it,
  // and the test watches the timer instead.
  EXPECT_TRUE(session->reconnecting_value());

  // A stop ends the wait as well.
  auto stopped = turn_later();
  ASSERT_TRUE(eventually([&] { return in_connection_wait(); }));
  stop.first.send_replace(true);
  // The failure was classified before the stop arrived, so the turn keeps its lease code and does
  // not turn into LISTEN_FINISHING.
  EXPECT_EQ(joined(stopped).error(), "LISTEN_LEASE_REQUIRED");
}

TEST_F(TurnTranscriptionTest, ANetworkFailureWakesTheHeartbeatAndWaitsForANewGenerationOrAReconnect) {
  answer_with([](const json::Value&) { return platform_error(503, "NETWORK_UNAVAILABLE"); });
  // This listener takes the heartbeat's place. It finishes only when the failing turn notifies the
  // probe.
  auto probed = async::spawn_joinable(runtime, session->probe().notified());
  auto waiting = turn_later();
  EXPECT_TRUE(joined(probed).ok());
  // Unlike a lease failure, a network failure leaves the flag alone, so here a new generation is
  // what ends the wait.
  EXPECT_FALSE(session->reconnecting_value());
  session->advance_generation();
  EXPECT_EQ(joined(waiting).error(), "NETWORK_UNAVAILABLE");

  // A network failure while a reconnect runs waits for its end.
  session->set_reconnecting(true);
  auto reconnect = turn_later();
  ASSERT_TRUE(eventually([&] { return in_connection_wait(); }));
  session->advance_generation();
  // With a reconnect running, a new generation is not enough; only clearing the flag lets the turn
  // go.
  EXPECT_FALSE(reconnect.is_finished());
  session->set_reconnecting(false);
  EXPECT_EQ(joined(reconnect).error(), "NETWORK_UNAVAILABLE");

  // A timeout while reconnecting is a network failure that waits for the reconnect to end.
  answer_with([](const json::Value&) { return platform_error(504, "PROVIDER_TIMEOUT"); });
  // The flag must be up before the turn fails, because the classification reads it.
  session->set_reconnecting(true);
  auto timed_out = turn_later();
  ASSERT_TRUE(eventually([&] { return in_connection_wait(); }));
  session->set_reconnecting(false);
  EXPECT_EQ(joined(timed_out).error(), "NETWORK_UNAVAILABLE");
  // The flag is down again, so the same reply keeps its own code and the turn returns without a
  // wait.
  EXPECT_EQ(turn(turn_context(false), Source::system).error(), "PROVIDER_TIMEOUT");
}

}  // namespace
}  // namespace kestro::voice::turn_transcription_test
