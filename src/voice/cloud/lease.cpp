/*
 * Turns the lease in a platform reply into waits, error codes and a credit position, and keeps a
 * sliding window of action expiries. read_lease parses the reply and stamps it with the host
 * clock. The functions in namespace lease then take the span between two server times and subtract
 * the host time elapsed since that stamp, so an offset between the two clocks cancels out.
 * heartbeat_delay decides whether the session may go on, and admission_remaining runs it first for
 * that verdict. The small helpers at the top hold their results at the limits of the type instead
 * of overflowing.
 */
#include "src/voice/cloud/lease.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr nanoseconds kMaxDuration = nanoseconds::max();

// max(0, later - earlier), saturating.
nanoseconds span_between(const time::Timestamp& earlier, const time::Timestamp& later) {
  if (later <= earlier) return nanoseconds{0};
  const std::int64_t seconds = later.seconds - earlier.seconds;
  // The bound is 9223372035 s, one below the whole seconds that fit in 64-bit nanoseconds, which
  // leaves room for the nanosecond difference added below.
  if (seconds >= kMaxDuration.count() / kNanosPerSecond - 1) return kMaxDuration;
  // The nanosecond difference may be negative: from 10.9 s to 12.1 s it is 2 s less 0.8 s, so 1.2
  // s.
  return nanoseconds{seconds * kNanosPerSecond + static_cast<std::int64_t>(later.nanos) -
                     static_cast<std::int64_t>(earlier.nanos)};
}

// later - earlier, signed and saturating.
nanoseconds signed_span(const time::Timestamp& earlier, const time::Timestamp& later) {
  if (later >= earlier) return span_between(earlier, later);
  return -span_between(later, earlier);
}

nanoseconds elapsed_since(std::uint64_t anchor_ns, std::uint64_t now_ns) {
  // Tested before the unsigned subtraction, which would wrap to a huge elapsed time if the clock
  // read earlier than the anchor.
  if (now_ns <= anchor_ns) return nanoseconds{0};
  const std::uint64_t elapsed = now_ns - anchor_ns;
  if (elapsed > static_cast<std::uint64_t>(kMaxDuration.count())) return kMaxDuration;
  return nanoseconds{static_cast<std::int64_t>(elapsed)};
}

nanoseconds elapsed(const Lease& lease, const time::Clock& clock) {
  return elapsed_since(lease.received_at_ns, host_now_ns(clock));
}

// `b` must not be negative, or `kMaxDuration - b` would itself overflow.
nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
  if (a > kMaxDuration - b) return kMaxDuration;
  return a + b;
}

double seconds_of(nanoseconds d) { return static_cast<double>(d.count()) / static_cast<double>(kNanosPerSecond); }

// The server's flag is enough by itself; without it the two server times decide, and equality
// counts as reached. Host time elapsed since the reply plays no part.
bool listen_limit_reached(const Lease& lease) {
  return lease.listen_limit_reached || (lease.listen_expires_at && lease.server_time >= *lease.listen_expires_at);
}

bool usable(const std::optional<double>& value) { return value && std::isfinite(*value) && *value >= 0; }

}  // namespace

std::uint64_t host_now_ns(const time::Clock& clock) {
  const auto now = clock.host().count();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::uint64_t saturating_add_ns(std::uint64_t at_ns, nanoseconds delay) {
  const auto add = static_cast<std::uint64_t>(std::max<nanoseconds::rep>(delay.count(), 0));
  return at_ns > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                  : at_ns + add;
}

Result<time::Timestamp> Rfc3339::read(const json::Value& value) {
  if (!value.is_string()) return Err(json::invalid_type(value, "an RFC 3339 date-time string"));
  auto parsed = time::parse_rfc3339(value.get_ref<const std::string&>());
  if (!parsed.ok()) return Err(json::invalid_value(value, "an RFC 3339 date-time string"));
  return *parsed;
}

json::Value Rfc3339::write(const time::Timestamp& at) { return time::format_rfc3339(at); }

Result<std::optional<time::Timestamp>> Lease::OptionalRfc3339::read(const json::Value& value) {
  if (value.is_null()) return std::optional<time::Timestamp>{};
  auto at = KESTRO_TRY(Rfc3339::read(value));
  return std::optional<time::Timestamp>{at};
}

json::Value Lease::OptionalRfc3339::write(const std::optional<time::Timestamp>& at) {
  return at ? Rfc3339::write(*at) : json::Value(nullptr);
}

json::Value SessionDeadline::to_json(const time::Clock& clock) const {
  const nanoseconds passed = elapsed_since(anchor_ns, host_now_ns(clock));
  const nanoseconds left = remaining > passed ? remaining - passed : nanoseconds{0};
  // The cast drops the fraction, so 1.9999 ms left is written as 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  return json::Value{{"minutes", minutes}, {"remainingMs", static_cast<std::uint64_t>(ms)}};
}

json::Value deadline_json(const std::optional<SessionDeadline>& deadline, const time::Clock& clock) {
  return deadline ? deadline->to_json(clock) : json::Value(nullptr);
}

Result<Lease> read_lease(std::string_view body, const time::Clock& clock) {
  Lease lease = KESTRO_TRY(json::from_text<Lease>(body));
  // The JSON description of a lease leaves out both local fields, so a reply cannot set them.
  lease.received_at_ns = host_now_ns(clock);
  lease.round_trip = nanoseconds{0};
  return lease;
}

namespace lease {

nanoseconds remaining(const Lease& lease, const time::Clock& clock) {
  if (lease.status != kLeaseListening) return nanoseconds{0};
  // With 30 s between the two server times and 12 s elapsed on the host, 18 s remain.
  const nanoseconds span = span_between(lease.server_time, lease.lease_until);
  const nanoseconds passed = elapsed(lease, clock);
  return span > passed ? span - passed : nanoseconds{0};
}

nanoseconds server_expiry_after(const Lease& lease, const time::Clock& clock) {
  // Needed although `remaining` is zero here too: the round trip and the 2 s would still be added.
  if (lease.status != kLeaseListening) return nanoseconds{0};
  return saturating_add(saturating_add(remaining(lease, clock), lease.round_trip), std::chrono::seconds{2});
}

Result<std::optional<SessionDeadline>> session_deadline(const Lease& lease) {
  if (lease.is_demo()) return std::optional<SessionDeadline>{};
  const bool minutes_usable =
      lease.listen_limit_minutes && *lease.listen_limit_minutes >= 1 && *lease.listen_limit_minutes <= 1440;
  // A real lease must carry both a limit of 1 to 1440 minutes and an expiry. An expiry already
  // past is still accepted and gives a remaining time of zero.
  if (!minutes_usable || !lease.listen_expires_at) return Err(kInvalidLease);
  return std::optional<SessionDeadline>{SessionDeadline{
      *lease.listen_limit_minutes, lease.received_at_ns, span_between(lease.server_time, *lease.listen_expires_at)}};
}

Result<nanoseconds> heartbeat_delay(const Lease& lease, const time::Clock& clock) {
  // Comes before the status checks, so a session past its limit reports that limit even when it is
  // disconnected.
  if (!lease.is_demo() && listen_limit_reached(lease)) {
    auto deadline = KESTRO_TRY(session_deadline(lease));
    if (!deadline) return Err(kInvalidLease);
    return Err(std::string(kListenSessionLimitPrefix) + std::to_string(deadline->minutes));
  }
  // A disconnected session is due for a heartbeat at once, whatever its lease times say.
  if (lease.status == kLeaseDisconnected) return nanoseconds{0};
  if (lease.lease_until < lease.server_time) return Err(kInvalidLease);
  const nanoseconds span = span_between(lease.server_time, lease.lease_until);
  if (lease.status == kLeaseListening && span != nanoseconds{0}) {
    // A 30 s span makes the heartbeat due at 15 s: 4 s after receipt the wait is 11 s, and from 15
    // s on it is zero.
    const nanoseconds half = span / 2;
    const nanoseconds passed = elapsed(lease, clock);
    return half > passed ? half - passed : nanoseconds{0};
  }
  // Reached when the lease span is zero or the status is neither listening nor disconnected.
  return Err(lease.is_demo() ? kDemoInputLimit : kCreditsExhausted);
}

Result<nanoseconds> admission_remaining(const Lease& lease, const time::Clock& clock) {
  // A lease past its listen limit, or one that cannot be read, fails here.
  KESTRO_TRY(heartbeat_delay(lease, clock));
  const nanoseconds left = remaining(lease, clock);
  if (left != nanoseconds{0}) return left;
  // Credits are turned into seconds of listening: 1 credit at 60 per minute lasts 1 s, which a 1.5
  // s round trip would use up. A missing figure skips this test.
  if (!lease.is_demo() && !lease.is_unlimited && lease.remaining && lease.reserved && lease.credits_per_minute &&
      *lease.remaining >= 0 && *lease.reserved >= 0 && *lease.credits_per_minute > 0 &&
      (*lease.remaining + *lease.reserved) * 60 / *lease.credits_per_minute <= seconds_of(lease.round_trip)) {
    return Err(kListenCreditBalanceTooLow);
  }
  // Zero is a success here: no lease time is left, but nothing above rules the admission out.
  return nanoseconds{0};
}

std::optional<CreditBudget> credit_budget_at(const Lease& lease, const codec::Uuid& owner, std::uint64_t now_ns) {
  if (lease.status != kLeaseListening || lease.is_unlimited || lease.is_demo()) return std::nullopt;
  if (!usable(lease.remaining) || !usable(lease.reserved)) return std::nullopt;
  const double t = seconds_of(elapsed_since(lease.received_at_ns, now_ns));
  const double remaining = *lease.remaining;
  const double reserved = *lease.reserved;
  if (lease.credits_per_minute && std::isfinite(*lease.credits_per_minute) && *lease.credits_per_minute > 0) {
    const double rate = *lease.credits_per_minute;
    // Only the reserve is drawn down as time passes. With 10 remaining, 4 reserved and a rate of 2
    // per minute, 60 s leave 2 unspent, so 12 credits or 6 minutes.
    const double unspent = std::max(reserved - rate * t / 60, 0.0);
    const double credits = remaining + unspent;
    double minutes = credits / rate;
    if (lease.listen_expires_at) {
      const auto limit_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(signed_span(lease.server_time, *lease.listen_expires_at))
              .count();
      // The listen limit can be shorter than the credits: an expiry 300 s after the server time
      // leaves 4 minutes at 60 s, which replaces the 6 above.
      const double limit_left = std::max(static_cast<double>(limit_ms) / 1000 - t, 0.0) / 60;
      minutes = std::min(minutes, limit_left);
    }
    return CreditBudget{owner, credits, minutes};
  }
  // Without a usable rate the reserve cannot be counted down, so the sum stays as the server gave
  // it and no minutes are shown.
  return CreditBudget{owner, remaining + reserved, std::nullopt};
}

}  // namespace lease

RateWindow RateWindow::restore(const std::vector<std::uint64_t>& ages_ms, nanoseconds now) {
  RateWindow window;
  const auto span_ms = static_cast<std::uint64_t>(kSpan.count());
  for (std::uint64_t age : ages_ms) {
    // An age of 45,000 ms leaves 15 s. An older age than the span would wrap the subtraction, so
    // it expires at `now` and the next `delay` drops it.
    const std::uint64_t left = age <= span_ms ? span_ms - age : 0;
    window.entries_.push_back(now + std::chrono::milliseconds{static_cast<std::int64_t>(left)});
  }
  // Appended entries are always in expiry order; restored ones are put in it, so that looking at
  // the first entry is enough even when the server lists the newest action first.
  std::sort(window.entries_.begin(), window.entries_.end());
  return window;
}

Result<nanoseconds> RateWindow::delay(std::uint64_t limit, nanoseconds now) {
  // Must come first: with a limit of zero the size test below would pass on an empty queue and
  // read a front that does not exist.
  if (limit == 0) return Err(kInvalidRateLimit);
  while (!entries_.empty() && now >= entries_.front()) entries_.pop_front();
  // With a limit of 2, entries expiring at 70 s and 90 s and `now` at 65 s, the wait is 5 s.
  if (entries_.size() >= limit) return entries_.front() - now;
  return nanoseconds{0};
}

// Appending keeps the queue sorted as long as `now` does not go backwards, because a restored
// entry expires at most one span after its restore.
void RateWindow::record(nanoseconds now) { entries_.push_back(now + kSpan); }

}  // namespace kestro::voice
