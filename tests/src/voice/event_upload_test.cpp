// The transcript event upload: the batch rules, the event form, the acknowledgement, and the
// uploads against the fake platform with their retries, heartbeats and cancellation.
#include "src/voice/cloud/event_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "tests/src/voice/listen_cloud_fixture.h"

namespace kestro::voice::upload_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using cloud_fixture::api_path;
using cloud_fixture::platform_error;
using cloud_fixture::session_route;
using Fault = test_support::FakeAccountPlatform::SessionFault;

// The content hash expected for a turn whose text is empty: such a turn still carries a hash and a
// count of zero.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds the same turn each time for the same arguments, so a test can rebuild a turn it sent and
// compare. Number 8 starts at 8,000 ms and ends at 8,800 ms. Numbers 256 apart share an id.
SpokenTurn turn(std::uint64_t seq, std::string text = "so where were we") {
  // Ids differ per turn; the last two hex digits are the sequence number.
  char id[40];
  // The remainder keeps the suffix at two hex digits for any number, even the greatest 64-bit one,
  // so the text keeps the length a UUID needs and parse can be unwrapped directly.
  std::snprintf(id, sizeof id, "6fa459ea-ee8a-4ca4-894e-db77e16035%02x", static_cast<unsigned>(seq % 256));
  return SpokenTurn{codec::Uuid::parse(id).value(), seq, Source::system, seq * 1000, seq * 1000 + 800,
                    std::move(text)};
}

// Both ends are included: 8 to 39 is 32 turns and 8 to 40 is 33. last must be below the greatest
// 64-bit value, since seq could never pass that and the loop would not end.
std::vector<SpokenTurn> turns(std::uint64_t first, std::uint64_t last) {
  std::vector<SpokenTurn> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) out.push_back(turn(seq));
  return out;
}

TEST(EventBatchTest, ABatchMustContinueTheAcknowledgedNumberWithOneToThirtyTwoTurns) {
  struct Case {
    const char* name;
    std::uint64_t acknowledged;
    std::vector<SpokenTurn> turns;
    std::string_view error;  // empty: accepted
  };
  // At this acknowledged number, adding one wraps round to 0. The case with turn 0 shows that the
  // wrapped number is not accepted as the next one, while the greatest number itself can still be
  // sent.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"none", 7, {}, kInvalidEvents},
      {"thirty-three", 7, turns(8, 40), kInvalidEvents},
      {"thirty-two", 7, turns(8, 39), ""},
      {"starts too late", 7, turns(9, 11), kInvalidSequence},
      {"starts too early", 7, turns(7, 9), kInvalidSequence},
      {"gap", 7, {turn(8), turn(9), turn(11)}, kInvalidSequence},
      {"next number beyond 64 bits", kMax, {turn(0)}, kInvalidSequence},
      {"the last number", kMax - 1, {turn(kMax)}, ""},
  };
  for (const Case& c : cases) {
    auto batch = event_batch(c.acknowledged, c.turns);
    if (c.error.empty()) {
      ASSERT_TRUE(batch.ok()) << c.name << ": " << batch.error();
      // through_seq is the number of the last turn in the batch, the value an acknowledgement is
      // later measured against.
      EXPECT_EQ(batch->through_seq, c.turns.back().seq) << c.name;
      EXPECT_EQ(batch->events.size(), c.turns.size()) << c.name;
    } else {
      ASSERT_FALSE(batch.ok()) << c.name;
      EXPECT_EQ(batch.error(), c.error) << c.name;
    }
  }
}

TEST(EventBatchTest, AnEventCarriesTheHashAndScalarCountOfTheTextNeverTheText) {
  SpokenTurn spoken = turn(8, "so where were we");
  spoken.source = Source::microphone;
  // Comparing the compact text pins the member names, their order and the number forms, and shows
  // that no member holds the spoken words.
  EXPECT_EQ(json::write_compact(upload_event(spoken)),
            R"({"event_id":"6fa459ea-ee8a-4ca4-894e-db77e1603508","seq":8,"source":"microphone",)"
            R"("content_hash":"083576a58d2776d8359f0129aaa9213cabd1700022618653626b1ff03fd6b6d3",)"
            R"("character_count":16,"start_ms":8000,"end_ms":8800})");

  // Hashes from Python's hashlib; counts in Unicode scalar values, not bytes or characters shown.
  struct Case {
    std::string text;
    std::string_view hash;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"", kEmptyHash, 0},
      {"\xC3\xA9", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c", 1},  // é, two bytes
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "01a5f86b6044eee022d2ee109e38bd9d845e7a650fb9f4a413e60aeb858ecae4",
       2},  // thumbs up with a skin tone: one emoji, two scalars
  };
  for (const Case& c : cases) {
    json::Value event = upload_event(turn(1, c.text));
    EXPECT_EQ(event["content_hash"], c.hash);
    EXPECT_EQ(event["character_count"], c.count);
    EXPECT_EQ(event["source"], "system");
  }
}

// Extra members and surrounding whitespace are allowed, but seq must be a single integer from 0 to
// the greatest 64-bit value. The text "10", the number 10.0, a repeated key and a second object
// are all refused, even where the value would be clear.
TEST(EventBatchTest, OnlyOneObjectWithAnUnsignedSeqIsAnAck) {
  struct Case {
    std::string_view body;
    std::optional<std::uint64_t> seq;
  };
  const Case cases[] = {
      {R"({"seq":10})", 10},
      {" {\"seq\":10,\"more\":[1]}\n", 10},
      {R"({"seq":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({})", std::nullopt},
      {R"({"seq":-1})", std::nullopt},
      {R"({"seq":"10"})", std::nullopt},
      {R"({"seq":10.0})", std::nullopt},
      {R"({"seq":18446744073709551616})", std::nullopt},
      {R"({"seq":10,"seq":10})", std::nullopt},
      {R"({"seq":10} {})", std::nullopt},
      {R"([10])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto ack = read_ack(c.body);
    if (c.seq) {
      ASSERT_TRUE(ack.ok()) << c.body;
      EXPECT_EQ(ack->seq, *c.seq) << c.body;
    } else {
      ASSERT_FALSE(ack.ok()) << c.body;
      EXPECT_EQ(ack.error(), platform::kInvalidPlatformResponse) << c.body;
    }
  }
}

class EventUploadTest : public cloud_fixture::ListenCloudTest {
 protected:
  // A session the platform already holds seven events of.
  std::shared_ptr<CloudSession> open_at_seven() {
    // The platform's record has to be in place before the session is opened, because the session
    // takes its starting number of 7 from it.
    fake.set_listen_session(std::string(cloud_fixture::kSessionText), {user.id, std::nullopt, "listening", 0, 7, ""});
    return open_installed();
  }
  // Reads the number held by the session, not the platform's, so a test can see when the two
  // differ.
  std::uint64_t acknowledged(const std::shared_ptr<CloudSession>& session) {
    auto held = run(session->acknowledged());
    EXPECT_TRUE(held.ok());
    return *held;
  }
  std::string events_route() const { return session_route("events"); }
};

TEST_F(EventUploadTest, ABatchGoesOnFromTheAcknowledgedNumberAndTheStateFollowsTheBatch) {
  auto session = open_at_seven();
  EXPECT_EQ(acknowledged(session), 7u);

  // Nothing is sent for a batch that does not follow on.
  EXPECT_EQ(run(append(session, context().cloud, turns(9, 10))).error(), kInvalidSequence);
  EXPECT_EQ(run(append(session, context().cloud, {})).error(), kInvalidEvents);
  EXPECT_TRUE(bodies(events_route()).empty());

  // An acknowledgement below the batch leaves the state; one beyond it moves it to the batch's end.
  fake.fail_next("POST", api_path(events_route()), test_support::Reply::json(200, R"({"seq":9})"));
  // The reply acknowledges 9 but the batch ends at 10. The whole batch counts as not accepted, and
  // the state stays at 7 so that turns 8 to 10 can be sent again.
  EXPECT_EQ(run(append(session, context().cloud, turns(8, 10))).error(), kInvalidSequence);
  EXPECT_EQ(acknowledged(session), 7u);
  fake.fail_next("POST", api_path(events_route()), test_support::Reply::json(200, R"({"seq":12,"note":"x"})"));
  ASSERT_TRUE(run(append(session, context().cloud, turns(8, 10))).ok());
  // The reply said 12, but only turns up to 10 were sent. Taking 12 would make the session refuse
  // turn 11 as the next one.
  EXPECT_EQ(acknowledged(session), 10u);
  fake.fail_next("POST", api_path(events_route()), test_support::Reply::json(200, R"({"seq":"11"})"));
  EXPECT_EQ(run(append(session, context().cloud, turns(11, 11))).error(), platform::kInvalidPlatformResponse);
  EXPECT_EQ(acknowledged(session), 10u);

  // The platform's own acknowledgement (the replies above were scripted: it still holds seven).
  fake.set_listen_session(std::string(cloud_fixture::kSessionText), {user.id, std::nullopt, "listening", 0, 10, ""});
  ASSERT_TRUE(run(append(session, context().cloud, turns(11, 12))).ok());
  EXPECT_EQ(acknowledged(session), 12u);
  EXPECT_EQ(fake.listen_session(std::string(cloud_fixture::kSessionText))->event_seq, 12u);
  const auto sent = bodies(events_route());
  // Four bodies: two for turns 8 to 10, one for turn 11 and one for turns 11 to 12. The two
  // batches refused at the start add none.
  ASSERT_EQ(sent.size(), 4u);
  json::Value last = json::parse(sent.back()).value();
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(last["events"].size(), 2u);
  EXPECT_EQ(last["events"][0], upload_event(turn(11)));
  EXPECT_EQ(last["events"][1], upload_event(turn(12)));
}

TEST_F(EventUploadTest, TransientRepliesAreRetriedWithBackoffUntilTheBudgetIsSpent) {
  // A lease of 5 s: the budget is the minimum of 10 s.
  fake.set_lease_seconds(5);
  auto session = open_installed();
  // Five scripted failures cover all the attempts that fit in the budget, so no attempt reaches
  // the platform's normal reply.
  fake.fail_next("POST", api_path(events_route()), platform_error(503, "SERVICE_UNAVAILABLE"), 5);
  auto handle = async::spawn_joinable(runtime, append(session, context().cloud, turns(1, 2)));
  // Waits of 1, 2 and 4 s, then what is left of the 10 s.
  for (auto wait : {1s, 2s, 4s, 3s}) {
    // The first three waits use up 7 s, so the fourth is cut to the 3 s that remain. Each step
    // must match the wait exactly.
    advance_exactly(wait);
  }
  auto appended = joined(handle);
  EXPECT_EQ(appended.error(), "SERVICE_UNAVAILABLE");
  // One first attempt and one after each of the four waits, the last of them as the budget runs
  // out.
  EXPECT_EQ(bodies(events_route()).size(), 5u);
  EXPECT_EQ(acknowledged(session), 0u);
  // A busy platform is not a lost lease, so running out of retries does not mark the session as
  // reconnecting.
  EXPECT_FALSE(session->reconnecting_value());
}

TEST_F(EventUploadTest, AStopDuringABackoffWaitCancelsAtOnce) {
  auto session = open_installed();
  fake.fail_next("POST", api_path(events_route()), platform_error(429, "RATE_LIMITED"));
  auto handle = async::spawn_joinable(runtime, append(session, context().cloud, turns(1, 1)));
  // The timer due in 1 s proves that the first request has failed and the upload is waiting. A
  // stop sent earlier could arrive before the request and change the count below.
  ASSERT_TRUE(eventually([&] { return timers->next_due() == clock.monotonic() + 1s; }));
  stop.first.send_replace(true);
  // The clock is never advanced here, so the upload can only finish because the stop wakes the
  // wait.
  EXPECT_EQ(joined(handle).error(), kActionCancelled);
  EXPECT_EQ(bodies(events_route()).size(), 1u);
  // Set already: nothing is sent.
  EXPECT_EQ(run(append(session, context().cloud, turns(1, 1))).error(), kActionCancelled);
  EXPECT_EQ(bodies(events_route()).size(), 1u);
}

TEST_F(EventUploadTest, ALostNetworkOrLeaseRenewsTheLeaseAndSendsTheSameBatchAgain) {
  auto session = open_installed();

  // A request that hangs is given up after 10 s; a heartbeat follows, not a backoff wait.
  fake.fail_session_request(events_route(), Fault::kHang);
  auto handle = async::spawn_joinable(runtime, append(session, context().cloud, turns(1, 2)));
  // The request must have arrived before the clock moves, or the time limit would not yet be
  // running for it.
  ASSERT_TRUE(eventually([&] { return bodies(events_route()).size() == 1; }));
  advance_exactly(kRequestLimit);
  ASSERT_TRUE(joined(handle).ok());
  EXPECT_EQ(listen_kinds(), (std::vector<std::string>{"events", "heartbeat", "events"}));
  // The second request repeats the first one's body exactly, with the same ids, numbers and
  // hashes.
  EXPECT_EQ(bodies(events_route())[0], bodies(events_route())[1]);
  EXPECT_EQ(acknowledged(session), 2u);
  EXPECT_EQ(session->generation_value(), 1u);
  EXPECT_FALSE(session->reconnecting_value());

  // The platform no longer honouring the lease does the same.
  fake.fail_next("POST", api_path(events_route()), platform_error(409, "LISTEN_LEASE_REQUIRED"));
  ASSERT_TRUE(run(append(session, context().cloud, turns(3, 3))).ok());
  // The list covers the whole test, so the first three entries belong to the request that hung.
  EXPECT_EQ(listen_kinds(),
            (std::vector<std::string>{"events", "heartbeat", "events", "events", "heartbeat", "events"}));
  EXPECT_EQ(acknowledged(session), 3u);

  // A heartbeat that fails ends the upload with its code; the lease window stays closed.
  fake.fail_next("POST", api_path(events_route()), platform_error(409, "LISTEN_LEASE_REQUIRED"));
  fake.fail_next("POST", api_path(session_route("heartbeat")), platform_error(402, "LISTEN_CREDIT_BALANCE_TOO_LOW"));
  // The caller gets the heartbeat's code, not the lease code that led to the heartbeat, and the
  // batch is not sent again.
  EXPECT_EQ(run(append(session, context().cloud, turns(4, 4))).error(), "LISTEN_CREDIT_BALANCE_TOO_LOW");
  EXPECT_EQ(acknowledged(session), 3u);
  EXPECT_EQ(session->window()->until_ns.load(), 0u);
  // Only a successful renewal clears this flag, so it stays set after the failed heartbeat.
  EXPECT_TRUE(session->reconnecting_value());
}

}  // namespace
}  // namespace kestro::voice::upload_test
