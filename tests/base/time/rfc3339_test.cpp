#include "base/time/rfc3339.h"

#include <gtest/gtest.h>

namespace kestro::time {
namespace {

using namespace std::chrono_literals;

// Expected instants computed with Python's datetime.
TEST(Rfc3339Parse, ReadsAnyOffsetAndFractionIntoUtc) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-02-29T12:34:56.789Z", 1709210096, 789'000'000},
      {"2024-02-29t12:34:56.789z", 1709210096, 789'000'000},
      {"2024-02-29 12:34:56.789Z", 1709210096, 789'000'000},
      {"2024-03-01T00:04:56.789+11:30", 1709210096, 789'000'000},
      {"2024-02-29T07:04:56.789-05:30", 1709210096, 789'000'000},
      {"2024-02-29T12:34:56.789-00:00", 1709210096, 789'000'000},
      {"1985-04-12T23:20:50.52Z", 482196050, 520'000'000},
      {"1996-12-19T16:39:57-08:00", 851042397, 0},
      {"1937-01-01T12:00:27.87+00:20", -1041337173, 870'000'000},
      // A leap second counts as the first second of the next minute.
      {"1990-12-31T23:59:60Z", 662688000, 0},
      {"1990-12-31T15:59:60-08:00", 662688000, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
      {"2024-01-01T00:00:00.1Z", 1704067200, 100'000'000},
      {"2024-01-01T00:00:00.123456789999Z", 1704067200, 123'456'789},  // digits past 9 dropped
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
  }
}

TEST(Rfc3339Parse, RefusesImpossibleDatesAndMalformedText) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"2024-02-30T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-10T00:00:00Z", "month out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T23:60:00Z", "minute out of range"},
      {"2024-01-01T23:59:61Z", "second out of range"},
      {"2024-01-01T00:00:00+24:00", "offset out of range"},
      {"2024-01-01T00:00:00+01:60", "offset out of range"},
      {"2024-01-01T00:00:00", "expected \"Z\" or an offset"},
      {"2024-01-01T00:00:00+0100", "expected an offset as +HH:MM or -HH:MM"},
      {"2024-01-01T00:00:00+01", "expected an offset as +HH:MM or -HH:MM"},
      {"2024-01-01T00:00:00.Z", "expected digits after the decimal point"},
      {"2024-01-01T00:00:00Z ", "unexpected text after the offset"},
      {"2024-01-01T00:00:00ZZ", "unexpected text after the offset"},
      {"2024-01-01_00:00:00Z", "expected \"T\" between the date and the time"},
      {"2024-01-01", "expected \"T\" between the date and the time"},
      {"2024-01-01T0:00:00Z", "expected a time as HH:MM:SS"},
      {"2024-01-01T00:00Z", "expected a time as HH:MM:SS"},
      {" 2024-01-01T00:00:00Z", "expected a date as YYYY-MM-DD"},
      {"2024-1-01T00:00:00Z", "expected a date as YYYY-MM-DD"},
      {"+2024-01-01T00:00:00Z", "expected a date as YYYY-MM-DD"},
      {"", "expected a date as YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), std::string("invalid RFC 3339 date-time: ") + c.fault);
  }
}

TEST(Rfc3339Format, WritesUtcWithTheFractionTheValueNeeds) {
  struct Case {
    Timestamp t;
    const char* shortest;
    const char* millis;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {{1709210096, 789'000'000}, "2024-02-29T12:34:56.789Z", "2024-02-29T12:34:56.789Z"},
      {{1709210096, 250'000'000}, "2024-02-29T12:34:56.250Z", "2024-02-29T12:34:56.250Z"},
      {{1709210096, 120'000}, "2024-02-29T12:34:56.000120Z", "2024-02-29T12:34:56.000Z"},
      {{1709210096, 1'000}, "2024-02-29T12:34:56.000001Z", "2024-02-29T12:34:56.000Z"},
      {{1709210096, 123'456'789}, "2024-02-29T12:34:56.123456789Z", "2024-02-29T12:34:56.123Z"},
      {{1709210096, 999'999'999}, "2024-02-29T12:34:56.999999999Z", "2024-02-29T12:34:56.999Z"},
      {{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
      {{-1041337173, 870'000'000}, "1937-01-01T11:40:27.870Z", "1937-01-01T11:40:27.870Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortest);
    EXPECT_EQ(format_rfc3339(c.t), c.shortest);
    EXPECT_EQ(format_rfc3339_millis(c.t), c.millis);
    EXPECT_EQ(parse_rfc3339(c.shortest).value(), c.t);
  }
}

TEST(Rfc3339Format, WallTimeOverloadsUseTheClockReading) {
  ManualClock clock(WallTime{1'700'000'000s + 5ms});
  EXPECT_EQ(format_rfc3339(clock.wall()), "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(format_rfc3339_millis(clock.wall()), "2023-11-14T22:13:20.005Z");
  clock.advance(1500ns);
  EXPECT_EQ(format_rfc3339(clock.wall()), "2023-11-14T22:13:20.005001500Z");
  EXPECT_EQ(format_rfc3339_millis(WallTime{-1ns}), "1969-12-31T23:59:59.999Z");
}

TEST(UnixMilliseconds, RoundDownAndClampBeforeTheEpoch) {
  EXPECT_EQ(unix_ms(WallTime{1'700'000'000'123'999'999ns}), 1'700'000'000'123);
  EXPECT_EQ(unix_ms(WallTime{-1ns}), -1);
  EXPECT_EQ(unix_ms_or_zero(WallTime{-1ns}), 0u);
  EXPECT_EQ(unix_ms_or_zero(WallTime{2ms}), 2u);
  EXPECT_EQ(from_unix_ms(1'700'000'000'123), WallTime{1'700'000'000'123ms});

  EXPECT_EQ(Timestamp::from_unix_ms(-1), (Timestamp{-1, 999'000'000}));
  EXPECT_EQ(Timestamp::from_unix_ms(1'500).unix_ms(), 1'500);
  EXPECT_EQ(Timestamp::from_wall(WallTime{-1ns}), (Timestamp{-1, 999'999'999}));
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.9995Z")->unix_ms(), -1);
  EXPECT_EQ(parse_rfc3339("2024-02-29T12:34:56.789+01:00")->unix_ms(), 1709206496789);
  EXPECT_LT(parse_rfc3339("2024-01-01T00:00:00Z").value(),
            parse_rfc3339("2024-01-01T00:00:00.000000001Z").value());
}

}  // namespace
}  // namespace kestro::time
