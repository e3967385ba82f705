/*
 * Parses and prints RFC 3339 date-times and converts between Timestamp, WallTime and Unix
 * milliseconds. Parsing runs a Reader over the text, checks the fields, and turns the date into a
 * day count with days_from_civil; formatting goes back through civil_from_days. A Timestamp made
 * here has nanos from 0 to 999,999,999 counting forward from seconds, also before 1970, which is
 * why divisions of possibly negative times go through floor_div.
 */
#include "base/time/rfc3339.h"

#include <cstdio>

namespace kestro::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards negative infinity where the built-in division rounds towards zero: -1 / 86400
// gives -1, not 0, so one second before the epoch falls on the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The 153 stands for the days in five months from March; 1
  // April gives (153 + 2) / 5 + 0 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era
  // 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil: day 0 becomes era 4 and doe 135080, then yoe 369, doy 306 and mp
// 10, which is 1 January 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last term matters only on the final day of
  // an era, 146096, where it keeps the year at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February get back the year that the March-based count took from them.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be from 1 to 12, since it indexes the table.
unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly n digits. On failure neither the position nor out changes.
  bool digits(std::size_t n, int& out) {
    if (pos_ + n > text_.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    out = value;
    return true;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool one_of(std::string_view chars) {
    if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Does not check for the end of the text, so at_digit() must have returned true just before.
  char take() { return text_[pos_++]; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Err<std::string> invalid(const char* fault) {
  return Err{std::string("invalid RFC 3339 date-time: ") + fault};
}

void append_padded(std::string& out, std::int64_t value, int width) {
  // Room for the 20 characters of the longest 64-bit value and the terminator.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
  out += buffer;
}

std::string format(Timestamp t, int fraction_digits) {
  const std::int64_t days = floor_div(t.seconds, 86400);
  // Rounding days down keeps this from 0 to 86399 for negative times too.
  const std::int64_t second_of_day = t.seconds - days * 86400;
  const Civil date = civil_from_days(days);

  std::string out;
  out.reserve(32);
  // The sign is written separately so that the padding applies to the digits alone: year -5 prints
  // as -0005.
  if (date.year < 0) {
    out += '-';
    append_padded(out, -date.year, 4);
  } else {
    if (date.year > 9999) out += '+';
    append_padded(out, date.year, 4);
  }
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, second_of_day / 3600, 2);
  out += ':';
  append_padded(out, second_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, second_of_day % 60, 2);
  if (fraction_digits > 0) {
    std::int64_t fraction = t.nanos;
    // Drops the digits that are not printed, without rounding: 123456789 with three digits becomes
    // 123.
    for (int i = fraction_digits; i < 9; ++i) fraction /= 10;
    out += '.';
    append_padded(out, fraction, fraction_digits);
  }
  out += 'Z';
  return out;
}

}  // namespace

Timestamp Timestamp::from_wall(WallTime wall) {
  const std::int64_t ns = wall.time_since_epoch().count();
  const std::int64_t seconds = floor_div(ns, kNanosPerSecond);
  // One nanosecond before the epoch becomes seconds -1 and nanos 999,999,999.
  return {seconds, static_cast<std::uint32_t>(ns - seconds * kNanosPerSecond)};
}

Timestamp Timestamp::from_unix_ms(std::int64_t ms) {
  const std::int64_t seconds = floor_div(ms, 1000);
  return {seconds, static_cast<std::uint32_t>((ms - seconds * 1000) * 1'000'000)};
}

// The nanos count forward, so they are added even to negative seconds: -1 and 999,000,000 give
// -1000 + 999 = -1.
std::int64_t Timestamp::unix_ms() const { return seconds * 1000 + nanos / 1'000'000; }

// The shape of the whole text is checked before the ranges of the date and time fields, so a
// malformed text gets a shape error even if its month is also wrong. The offset's range is checked
// as soon as it is read.
Result<Timestamp> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!(r.digits(4, year) && r.literal('-') && r.digits(2, month) && r.literal('-') &&
        r.digits(2, day))) {
    return invalid("expected a date as YYYY-MM-DD");
  }
  if (!r.one_of("Tt ")) return invalid("expected \"T\" between the date and the time");
  if (!(r.digits(2, hour) && r.literal(':') && r.digits(2, minute) && r.literal(':') &&
        r.digits(2, second))) {
    return invalid("expected a time as HH:MM:SS");
  }
  std::uint32_t nanos = 0;
  if (r.literal('.')) {
    if (!r.at_digit()) return invalid("expected digits after the decimal point");
    // The first digit counts 100,000,000 ns and each later one a tenth of that. After the ninth
    // digit scale is 0, so further digits are accepted but add nothing.
    std::uint32_t scale = 100'000'000;
    while (r.at_digit()) {
      const auto digit = static_cast<std::uint32_t>(r.take() - '0');
      nanos += digit * scale;
      scale /= 10;
    }
  }
  int offset_seconds = 0;
  if (!r.one_of("Zz")) {
    int sign;
    if (r.literal('+')) {
      sign = 1;
    } else if (r.literal('-')) {
      sign = -1;
    } else {
      return invalid("expected \"Z\" or an offset");
    }
    int offset_hours, offset_minutes;
    if (!(r.digits(2, offset_hours) && r.literal(':') && r.digits(2, offset_minutes))) {
      return invalid("expected an offset as +HH:MM or -HH:MM");
    }
    if (offset_hours > 23 || offset_minutes > 59) return invalid("offset out of range");
    // The sign covers hours and minutes together: -05:30 is -19800 seconds.
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
  }
  if (!r.done()) return invalid("unexpected text after the offset");

  // The month must be checked before the day, because days_in_month uses it as an index.
  if (month < 1 || month > 12) return invalid("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return invalid("day out of range");
  }
  if (hour > 23) return invalid("hour out of range");
  if (minute > 59) return invalid("minute out of range");
  // Second 60 allows for leap seconds; it yields the same count as second 0 of the following
  // minute.
  if (second > 60) return invalid("second out of range");

  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 01:00 at +02:00 is 23:00 of the day before.
  const std::int64_t seconds =
      days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return Timestamp{seconds, nanos};
}

std::string format_rfc3339(Timestamp t) {
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 500,000,000 ns prints as .500
  // and 1,500,000 as .001500.
  int digits = 9;
  if (t.nanos == 0) {
    digits = 0;
  } else if (t.nanos % 1'000'000 == 0) {
    digits = 3;
  } else if (t.nanos % 1'000 == 0) {
    digits = 6;
  }
  return format(t, digits);
}

std::string format_rfc3339(WallTime t) { return format_rfc3339(Timestamp::from_wall(t)); }

std::string format_rfc3339_millis(Timestamp t) { return format(t, 3); }

std::string format_rfc3339_millis(WallTime t) {
  return format_rfc3339_millis(Timestamp::from_wall(t));
}

// Rounds down, so one nanosecond before the epoch is -1 ms, not 0.
std::int64_t unix_ms(WallTime t) { return floor_div(t.time_since_epoch().count(), 1'000'000); }

std::uint64_t unix_ms_or_zero(WallTime t) {
  const std::int64_t ms = unix_ms(t);
  // Times before the epoch are clamped, because a negative value would wrap to a huge unsigned
  // one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

WallTime from_unix_ms(std::int64_t ms) { return WallTime{std::chrono::milliseconds{ms}}; }

}  // namespace kestro::time
