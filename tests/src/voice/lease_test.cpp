/*
 * Checks how a lease is read from its JSON text and which delays, errors, credit amounts and
 * deadlines follow from it. Most tests take the record from lease_json, change members through
 * with, and read it through Fixture, whose manual clock lets time pass without waiting. Reading
 * stamps the lease with the clock's time, and later results count from that stamp, so a lease has
 * to be read before the clock is advanced. The rate window at the end needs no lease and is handed
 * the current time with each call.
 */
#include "src/voice/cloud/lease.h"

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kSessionId = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// A listening real lease with a 60 s span and a 30-minute listen limit; tests change members.
json::Value lease_json() {
  // The server time is written with an offset: 12:00 at +01:00 is 11:00 UTC. The lease therefore
  // ends 60 s after it and the listen limit 30 minutes after it.
  return json::Value{{"session_id", kSessionId},
                     {"status", "listening"},
                     {"control_seq", 3},
                     {"event_seq", 7},
                     {"server_time", "2026-03-01T12:00:00+01:00"},
                     {"lease_until", "2026-03-01T11:01:00Z"},
                     {"classification_limit", 4},
                     {"auto_answer_limit", 2},
                     {"classification_ages_ms", json::Value::array()},
                     {"auto_answer_ages_ms", json::Value::array()},
                     {"listen_limit_minutes", 30},
                     {"listen_expires_at", "2026-03-01T11:30:00Z"}};
}

// Works on a copy and replaces whole top-level members, so nested values are not merged. It can
// add a member or set it to null but cannot remove one.
json::Value with(json::Value lease, const json::Value& changes) {
  for (const auto& [key, value] : changes.items()) lease[key] = value;
  return lease;
}

std::string text(const json::Value& lease) { return json::write_compact(lease); }

struct Fixture {
  time::ManualClock clock;
  Lease read(const json::Value& lease) {
    auto read = read_lease(text(lease), clock);
    EXPECT_TRUE(read.ok()) << read.error();
    // A lease that fails to read is reported as a test failure, and an empty one is returned so
    // that the test can run on.
    return read.ok() ? std::move(read).value() : Lease{};
  }
};

TEST(LeaseReader, ReadsTheWireRecord) {
  Fixture f;
  // Unknown members are ignored, and a null rate reads the same as an absent one.
  Lease lease = f.read(with(lease_json(), {{"unknown", {{"x", 1}}},
                                           {"remaining", 12.5},
                                           {"reserved", 3},
                                           {"credits_per_minute", nullptr}}));
  EXPECT_EQ(lease.session_id.to_string(), kSessionId);
  EXPECT_EQ(lease.control_seq, 3u);
  EXPECT_EQ(lease.server_time, time::parse_rfc3339("2026-03-01T11:00:00Z").value());  // offsets held in UTC
  EXPECT_EQ(lease.received_at_ns, static_cast<std::uint64_t>(f.clock.host().count()));
  // The reader cannot know how long the request took, so the round trip stays zero until the
  // caller sets it.
  EXPECT_EQ(lease.round_trip, 0ns);
  EXPECT_FALSE(lease.is_demo());
  EXPECT_FALSE(lease.is_unlimited);
  EXPECT_EQ(lease.remaining, 12.5);
  EXPECT_EQ(lease.reserved, 3.0);
  EXPECT_FALSE(lease.credits_per_minute.has_value());
  // Whitespace after the object is fine.
  EXPECT_TRUE(read_lease(text(lease_json()) + " \n", f.clock).ok());

  json::Value missing = lease_json();
  // Removing the member needs erase, because setting it to null would be a different case.
  missing.erase("event_seq");
  // The text ends with the closing brace. The repeated-key case cuts that off and appends a second
  // status, which a JSON value could not hold.
  const std::string body = text(lease_json());
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case refused[] = {
      {"missing event_seq", text(missing)},
      {"repeated key", body.substr(0, body.size() - 1) + R"(,"status":"ended"})"},
      {"trailing text", body + " x"},
      {"negative integer", text(with(lease_json(), {{"control_seq", -1}}))},
      {"fractional integer", text(with(lease_json(), {{"event_seq", 7.5}}))},
      {"not a date-time", text(with(lease_json(), {{"server_time", "yesterday"}}))},
      {"not a UUID", text(with(lease_json(), {{"session_id", "42"}}))},
      {"an object for the ages", text(with(lease_json(), {{"auto_answer_ages_ms", json::Value::object()}}))},
  };
  for (const Case& c : refused) EXPECT_FALSE(read_lease(c.text, f.clock).ok()) << c.name << ": " << c.text;
}

TEST(LeaseTiming, RemainingHeartbeatAndEndRetries) {
  Fixture f;
  // A 60 s lease read 40 s ago.
  Lease lease = f.read(lease_json());
  lease.round_trip = 300ms;
  f.clock.advance(40s);
  EXPECT_EQ(lease::remaining(lease, f.clock), 20s);
  // The heartbeat is due at half the span, 30 s. After 40 s it is overdue, which gives a zero
  // delay and not a negative one.
  EXPECT_EQ(lease::heartbeat_delay(lease, f.clock).value(), 0ns);
  // The server's expiry is taken later than the local one: the 20 s left, 2 s of margin and the
  // 300 ms round trip.
  EXPECT_EQ(lease::server_expiry_after(lease, f.clock), 22s + 300ms);
  EXPECT_EQ(lease::admission_remaining(lease, f.clock).value(), 20s);

  // An odd span of 61 s: the heartbeat is due 30.5 s after receipt; time asleep counts.
  Lease odd = f.read(with(lease_json(), {{"lease_until", "2026-03-01T11:01:01Z"}}));
  EXPECT_EQ(lease::heartbeat_delay(odd, f.clock).value(), 30500ms);
  f.clock.sleep_system(10s);
  // The 10 s the system slept come off the 30.5 s, so a lease does not last longer because the
  // machine was asleep.
  EXPECT_EQ(lease::heartbeat_delay(odd, f.clock).value(), 20500ms);

  // An anchor later than the clock counts as no time elapsed.
  odd.received_at_ns += 1'000'000'000'000;
  EXPECT_EQ(lease::remaining(odd, f.clock), 61s);
}

TEST(LeaseTiming, EndOfTheLeaseAndTheListenLimit) {
  Fixture f;
  const json::Value demo{{"demo_scenario_id", "interview"}};
  // The lease ends at the very server time of the base record, so its span is zero.
  const json::Value zero_span{{"lease_until", "2026-03-01T11:00:00Z"}};
  const json::Value reached{{"listen_limit_reached", true}};
  struct Case {
    std::string_view name;
    json::Value lease;
    std::string_view expected;  // empty: a zero delay
  };
  // The status must match "listening" exactly, including case. A limit that has been reached is
  // reported with its minutes, but 0 or 1441 minutes or a missing expiry makes the lease invalid.
  // An expiry equal to the server time counts as reached. A demo lease ignores the limit.
  const Case cases[] = {
      {"zero span, real", with(lease_json(), zero_span), "CREDITS_EXHAUSTED"},
      {"zero span, demo", with(with(lease_json(), zero_span), demo), "DEMO_INPUT_LIMIT"},
      {"ended", with(lease_json(), {{"status", "ended"}}), "CREDITS_EXHAUSTED"},
      {"Listening in another case", with(lease_json(), {{"status", "Listening"}}), "CREDITS_EXHAUSTED"},
      {"disconnected with a lease in the past",
       with(lease_json(), {{"status", "disconnected"}, {"lease_until", "2026-03-01T10:00:00Z"}}), ""},
      {"limit reached", with(lease_json(), reached), "LISTEN_SESSION_LIMIT:30"},
      {"limit reached by the server time", with(lease_json(), {{"listen_expires_at", "2026-03-01T11:00:00Z"}}),
       "LISTEN_SESSION_LIMIT:30"},
      {"limit reached, 0 minutes", with(with(lease_json(), reached), {{"listen_limit_minutes", 0}}), "INVALID_LEASE"},
      {"limit reached, 1441 minutes", with(with(lease_json(), reached), {{"listen_limit_minutes", 1441}}),
       "INVALID_LEASE"},
      {"limit reached, no expiry", with(with(lease_json(), reached), {{"listen_expires_at", nullptr}}),
       "INVALID_LEASE"},
      {"demo with its limit reached", with(with(lease_json(), reached), demo), "half"},
      {"lease before the server time", with(lease_json(), {{"lease_until", "2026-03-01T10:59:00Z"}}),
       "INVALID_LEASE"},
  };
  for (const Case& c : cases) {
    auto lease = read_lease(text(c.lease), f.clock);
    ASSERT_TRUE(lease.ok()) << c.name << ": " << lease.error();
    auto delay = lease::heartbeat_delay(*lease, f.clock);
    // "half" stands for the normal delay, 30 s of the 60 s span. An empty text means the heartbeat
    // is due at once, as for a disconnected lease, even one whose end has passed.
    if (c.expected.empty() || c.expected == "half") {
      ASSERT_TRUE(delay.ok()) << c.name << ": " << delay.error();
      EXPECT_EQ(*delay, c.expected.empty() ? 0ns : nanoseconds(30s)) << c.name;
    } else {
      ASSERT_FALSE(delay.ok()) << c.name;
      EXPECT_EQ(delay.error(), c.expected) << c.name;
    }
  }

  // A disconnected lease has nothing left and no budget.
  Lease disconnected = f.read(with(lease_json(), {{"status", "disconnected"}, {"remaining", 5}, {"reserved", 5}}));
  EXPECT_EQ(lease::remaining(disconnected, f.clock), 0ns);
  // The margin and the round trip are not added here: without a running lease the result is plain
  // zero.
  EXPECT_EQ(lease::server_expiry_after(disconnected, f.clock), 0ns);
  EXPECT_FALSE(lease::credit_budget_at(disconnected, codec::Uuid::v4(), 0).has_value());

  // A demo lease has no deadline; a real one has its minutes and the server's remaining span.
  EXPECT_FALSE(lease::session_deadline(f.read(with(lease_json(), demo))).value().has_value());
  auto deadline = lease::session_deadline(f.read(lease_json())).value();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(deadline->minutes, 30u);
  // Taken from the two server times, 11:30 less 11:00 UTC, so the local wall clock plays no part.
  EXPECT_EQ(deadline->remaining, 30min);
}

TEST(LeaseTiming, CreditBalanceTooLowAtTheRoundTripEdge) {
  Fixture f;
  // The lease time has run out; 1 credit at 60 credits a minute lasts exactly one second.
  Lease lease = f.read(with(lease_json(), {{"remaining", 0.5}, {"reserved", 0.5}, {"credits_per_minute", 60}}));
  // One second past the end of the 60 s lease, so no lease time is left and the outcome depends on
  // the credits.
  f.clock.advance(61s);
  // Turns both outcomes into text, so a delay in nanoseconds and an error code can be checked in
  // the same way.
  auto admission = [&](nanoseconds round_trip) {
    lease.round_trip = round_trip;
    auto r = lease::admission_remaining(lease, f.clock);
    return r.ok() ? std::to_string(r->count()) : r.error();
  };
  // The credits must outlast the round trip. One second of credit against a round trip of one
  // second is too low, while 999 ms still passes.
  EXPECT_EQ(admission(1s), "LISTEN_CREDIT_BALANCE_TOO_LOW");
  EXPECT_EQ(admission(999ms), "0");
  lease.is_unlimited = true;
  EXPECT_EQ(admission(1s), "0");
  lease.is_unlimited = false;
  lease.credits_per_minute = 0;
  // At a rate of zero the credits never run out, so the balance is not held against the round
  // trip, just as for an unlimited lease.
  EXPECT_EQ(admission(1s), "0");
}

TEST(CreditBudget, SpendsTheReservationAtTheRate) {
  Fixture f;
  const codec::Uuid owner = codec::Uuid::v4();
  auto budget = [&](const json::Value& changes, std::chrono::seconds after) {
    Lease lease = f.read(with(lease_json(), changes));
    // The time is passed as an absolute value counted from the receipt stamp, so the clock need
    // not move.
    return lease::credit_budget_at(lease, owner,
                                   lease.received_at_ns + static_cast<std::uint64_t>(nanoseconds(after).count()));
  };
  // 10 reserved at 2 a minute, 3 minutes later: 4 left of the reserve, 12 minutes of credits.
  auto spent = budget({{"remaining", 20}, {"reserved", 10}, {"credits_per_minute", 2}}, 180s);
  ASSERT_TRUE(spent.has_value());
  // Three minutes at 2 a minute spend 6 of the 10 reserved. The remaining 4 and the 20 unreserved
  // make 24, which lasts 12 minutes.
  EXPECT_DOUBLE_EQ(spent->remaining_credits, 24);
  EXPECT_DOUBLE_EQ(*spent->minutes_remaining, 12);
  // Credits for 50 minutes, but the listen limit (30 minutes after the server time) leaves 27.
  auto limited = budget({{"remaining", 100}, {"reserved", 0}, {"credits_per_minute", 2}}, 180s);
  // Of the 30 minutes to the listen limit 3 have passed. The smaller of 27 and 50 is given.
  EXPECT_DOUBLE_EQ(*limited->minutes_remaining, 27);

  // Without a rate, whether zero or absent, nothing is spent even after 600 s: 7 and 3 stay 10,
  // and the minutes are null because no end can be worked out.
  for (const json::Value& no_rate : {json::Value{{"remaining", 7}, {"reserved", 3}, {"credits_per_minute", 0}},
                                     json::Value{{"remaining", 7}, {"reserved", 3}}}) {
    auto unspent = budget(no_rate, 600s);
    ASSERT_TRUE(unspent.has_value()) << no_rate;
    EXPECT_EQ(json::to_compact(*unspent),
              R"({"owner":")" + owner.to_string() + R"(","remainingCredits":10.0,"minutesRemaining":null})");
  }
  // No budget exists when the remaining credits are absent or negative, or when the lease is
  // unlimited or a demo.
  for (const json::Value& none : {json::Value{{"reserved", 3}}, json::Value{{"remaining", -1}, {"reserved", 3}},
                                  json::Value{{"remaining", 7}, {"reserved", 3}, {"is_unlimited", true}},
                                  json::Value{{"remaining", 7}, {"reserved", 3}, {"demo_scenario_id", "d"}}}) {
    EXPECT_FALSE(budget(none, 0s).has_value()) << none;
  }
}

TEST(SessionDeadline, CountsDownEachTimeItIsWritten) {
  Fixture f;
  auto deadline = lease::session_deadline(f.read(lease_json())).value();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(json::write_compact(deadline_json(deadline, f.clock)), R"({"minutes":30,"remainingMs":1800000})");
  f.clock.advance(1500ms + 999us);
  // 1,500.999 ms have passed, which leaves 1,798,499.001 ms. The fraction is dropped, not rounded
  // up.
  EXPECT_EQ(json::write_compact(deadline_json(deadline, f.clock)), R"({"minutes":30,"remainingMs":1798499})");
  f.clock.advance(31min);
  // Past the deadline the count stays at zero.
  EXPECT_EQ(json::write_compact(deadline_json(deadline, f.clock)), R"({"minutes":30,"remainingMs":0})");
  EXPECT_EQ(json::write_compact(deadline_json(std::nullopt, f.clock)), "null");
}

TEST(RateWindow, RestoresDelaysAndRecords) {
  // Far enough from zero that an action 70 s old still has a positive time.
  const nanoseconds now = 1000s;
  // Ages oldest first: the 70 s old action has already expired, the other expires in 1 s.
  RateWindow window = RateWindow::restore({70000, 59000}, now);
  // An action counts for 60 s, so the one aged 59 s frees its place in 1 s.
  EXPECT_EQ(window.delay(1, now).value(), 1s);
  // Asking for the delay also removes expired actions, which is why only one is left after the
  // call above.
  EXPECT_EQ(window.size(), 1u);
  EXPECT_EQ(window.delay(2, now).value(), 0ns);
  // At an age of exactly 60 s the action no longer counts.
  EXPECT_EQ(window.delay(1, now + 1s).value(), 0ns);
  EXPECT_EQ(window.size(), 0u);

  window.record(now + 2s);
  window.record(now + 5s);
  // The actions are 8 s and 5 s old. With a limit of 2 the older one must expire first, after 60
  // less 8 seconds.
  EXPECT_EQ(window.delay(2, now + 10s).value(), 52s);
  EXPECT_EQ(window.delay(3, now + 10s).value(), 0ns);
  // A limit of zero could never be met by waiting, so it is an error and not a delay.
  EXPECT_EQ(window.delay(0, now).error(), "INVALID_RATE_LIMIT");

  // Newest first from the server: the window still waits only for the earliest expiry.
  RateWindow newest_first = RateWindow::restore({1000, 50000}, now);
  EXPECT_EQ(newest_first.delay(2, now).value(), 10s);
}

}  // namespace
}  // namespace kestro::voice
