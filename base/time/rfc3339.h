// RFC 3339 date-times and Unix-millisecond conversions.
//
// Readers accept any RFC 3339 date-time with an offset and keep the instant in UTC; writers always
// write UTC with a "Z".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/time/clock.h"

namespace kestro::time {

// An instant as seconds and nanoseconds since the Unix epoch. Covers every year an RFC 3339 text
// can name (which WallTime, nanoseconds in 64 bits, does not).
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999'999'999

  static Timestamp from_wall(WallTime wall);
  static Timestamp from_unix_ms(std::int64_t ms);
  // Milliseconds since the epoch, rounded down (sub-millisecond parts are dropped).
  std::int64_t unix_ms() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". The separator may be "T", "t" or a
// space; "Z" may be lower case; the fraction may have any number of digits (those past the ninth
// are dropped). The date must exist (no 30 February), hours run to 23 and offsets to 23:59; a
// leap second (second 60) is accepted and counts as the first second of the next minute.
// Errors are "invalid RFC 3339 date-time: " and the fault.
Result<Timestamp> parse_rfc3339(std::string_view text);

// UTC with "Z" and as many fractional-second digits as the value needs: none, 3, 6 or 9
// ("2024-03-01T12:00:00Z", "2024-03-01T12:00:00.250Z", "2024-03-01T12:00:00.000001Z").
std::string format_rfc3339(Timestamp t);
std::string format_rfc3339(WallTime t);

// UTC with exactly three fractional-second digits (truncated) and "Z":
// "2024-03-01T12:00:00.000Z".
std::string format_rfc3339_millis(Timestamp t);
std::string format_rfc3339_millis(WallTime t);

// Milliseconds since the Unix epoch, rounded down; negative before 1970.
std::int64_t unix_ms(WallTime t);
// The same, but 0 for any time before the epoch.
std::uint64_t unix_ms_or_zero(WallTime t);
WallTime from_unix_ms(std::int64_t ms);

}  // namespace kestro::time
