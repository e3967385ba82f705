// The lease of a platform listen session, as it arrives with every reply about the session, and
// the pure decisions taken from it: how long it still runs, when the next heartbeat is due,
// whether the listen limit or the credits are used up, and the credit budget shown to the user.
// Also the rate window that paces question-detection and auto-answer actions.
//
// Elapsed time is measured on the host clock (which keeps counting while the machine sleeps) from
// the lease's `received_at_ns`; the server's times are only compared with each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"
#include "src/storage/sessions/recording_ids.h"

namespace kestro::voice {

inline constexpr std::string_view kInvalidLease = "INVALID_LEASE";
inline constexpr std::string_view kCreditsExhausted = "CREDITS_EXHAUSTED";
inline constexpr std::string_view kDemoInputLimit = "DEMO_INPUT_LIMIT";
inline constexpr std::string_view kListenCreditBalanceTooLow = "LISTEN_CREDIT_BALANCE_TOO_LOW";
inline constexpr std::string_view kInvalidRateLimit = "INVALID_RATE_LIMIT";
// Followed by the listen limit in minutes.
inline constexpr std::string_view kListenSessionLimitPrefix = "LISTEN_SESSION_LIMIT:";

inline constexpr std::string_view kLeaseListening = "listening";
inline constexpr std::string_view kLeaseDisconnected = "disconnected";
inline constexpr std::string_view kLeaseEnded = "ended";

// An RFC 3339 date-time with any offset, held in UTC.
struct Rfc3339 {
  static Result<time::Timestamp> read(const json::Value& value);
  static json::Value write(const time::Timestamp& at);
};

// The listen limit of a session. Its JSON form counts down on the host clock each time it is
// written.
struct SessionDeadline {
  std::uint64_t minutes = 0;
  std::uint64_t anchor_ns = 0;
  std::chrono::nanoseconds remaining{0};

  // {"minutes", "remainingMs"}: `remaining` less the host time elapsed since `anchor_ns`, in whole
  // milliseconds, never below zero.
  json::Value to_json(const time::Clock& clock) const;
};

// An absent deadline is null.
json::Value deadline_json(const std::optional<SessionDeadline>& deadline, const time::Clock& clock);

// The credit position shown to the user.
struct CreditBudget {
  codec::Uuid owner;
  double remaining_credits = 0;
  std::optional<double> minutes_remaining;

  friend bool operator==(const CreditBudget&, const CreditBudget&) = default;

  static constexpr auto describe() {
    return json::record("CreditBudget", json::field(&CreditBudget::owner, "owner"),
                        json::field(&CreditBudget::remaining_credits, "remainingCredits"),
                        json::field(&CreditBudget::minutes_remaining, "minutesRemaining"));
  }
};

// The server's view of a listen session, plus the two local fields its requester sets.
struct Lease {
  std::optional<std::string> demo_scenario_id;
  bool listen_limit_reached = false;
  std::optional<std::uint64_t> listen_limit_minutes;
  std::optional<time::Timestamp> listen_expires_at;
  codec::Uuid session_id;
  std::string status;
  std::uint64_t control_seq = 0;
  std::uint64_t event_seq = 0;
  time::Timestamp server_time;
  time::Timestamp lease_until;
  std::uint64_t classification_limit = 0;
  std::uint64_t auto_answer_limit = 0;
  std::vector<std::uint64_t> classification_ages_ms;
  std::vector<std::uint64_t> auto_answer_ages_ms;
  bool is_unlimited = false;
  std::optional<double> remaining;
  std::optional<double> reserved;
  std::optional<double> credits_per_minute;

  // Host-clock reading to which all elapsed time of this lease is anchored.
  std::uint64_t received_at_ns = 0;
  // How long the request that produced the lease took.
  std::chrono::nanoseconds round_trip{0};

  bool is_demo() const { return demo_scenario_id.has_value(); }

  static constexpr auto describe() {
    using L = Lease;
    return json::record(
        "Lease", json::field(&L::demo_scenario_id, "demo_scenario_id"),
        json::field(&L::listen_limit_reached, "listen_limit_reached").optional(),
        json::field(&L::listen_limit_minutes, "listen_limit_minutes"),
        json::field(&L::listen_expires_at, "listen_expires_at").with<OptionalRfc3339>().optional(),
        json::field(&L::session_id, "session_id"), json::field(&L::status, "status"),
        json::field(&L::control_seq, "control_seq"), json::field(&L::event_seq, "event_seq"),
        json::field(&L::server_time, "server_time").with<Rfc3339>(),
        json::field(&L::lease_until, "lease_until").with<Rfc3339>(),
        json::field(&L::classification_limit, "classification_limit"),
        json::field(&L::auto_answer_limit, "auto_answer_limit"),
        json::field(&L::classification_ages_ms, "classification_ages_ms"),
        json::field(&L::auto_answer_ages_ms, "auto_answer_ages_ms"),
        json::field(&L::is_unlimited, "is_unlimited").optional(), json::field(&L::remaining, "remaining"),
        json::field(&L::reserved, "reserved"), json::field(&L::credits_per_minute, "credits_per_minute"));
  }

  struct OptionalRfc3339 {
    static Result<std::optional<time::Timestamp>> read(const json::Value& value);
    static json::Value write(const std::optional<time::Timestamp>& at);
  };
};

// The host clock now, in nanoseconds (a reading before the epoch counts as zero).
std::uint64_t host_now_ns(const time::Clock& clock);

// `at_ns` plus `delay` (a negative delay counts as zero), held at the largest value instead of
// wrapping.
std::uint64_t saturating_add_ns(std::uint64_t at_ns, std::chrono::nanoseconds delay);

// A reply body holding the lease alone (white space after it allowed); `received_at_ns` is the
// host clock now, `round_trip` zero.
Result<Lease> read_lease(std::string_view body, const time::Clock& clock);

namespace lease {

// How long the lease still runs: zero unless the session is listening.
std::chrono::nanoseconds remaining(const Lease& lease, const time::Clock& clock);

// How long retrying an end goes on: remaining + round trip + 2 s while listening, else zero.
std::chrono::nanoseconds server_expiry_after(const Lease& lease, const time::Clock& clock);

// The wait before the next heartbeat (half-way through the lease span), or the code that ends the
// session: the listen limit, "INVALID_LEASE", "CREDITS_EXHAUSTED" or "DEMO_INPUT_LIMIT".
Result<std::chrono::nanoseconds> heartbeat_delay(const Lease& lease, const time::Clock& clock);

// The listen limit of a real lease; none for a demo lease; "INVALID_LEASE" for a real lease
// without a usable limit.
Result<std::optional<SessionDeadline>> session_deadline(const Lease& lease);

// The lease time an admission may still count on, or why it may not go on.
Result<std::chrono::nanoseconds> admission_remaining(const Lease& lease, const time::Clock& clock);

// The credit budget at host time `now_ns`, or none when the lease gives no credit position.
std::optional<CreditBudget> credit_budget_at(const Lease& lease, const codec::Uuid& owner, std::uint64_t now_ns);

}  // namespace lease

// The sliding 60-second window of one action class, on the process's monotonic clock. The limit is
// the caller's (the lease's) and is passed on every query.
class RateWindow {
 public:
  static constexpr std::chrono::milliseconds kSpan{60'000};

  // A window from the server's ages of recent actions (milliseconds); the expiry instants are
  // kept sorted, whatever order the server lists the ages in.
  static RateWindow restore(const std::vector<std::uint64_t>& ages_ms, std::chrono::nanoseconds now);

  // Drops expired entries; the wait before one more action may start, or "INVALID_RATE_LIMIT"
  // for a limit of zero.
  Result<std::chrono::nanoseconds> delay(std::uint64_t limit, std::chrono::nanoseconds now);

  // A finished action counts for the next 60 s.
  void record(std::chrono::nanoseconds now);

  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::chrono::nanoseconds> entries_;
};

}  // namespace kestro::voice
