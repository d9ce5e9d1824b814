/*
 * Tests the time type through its public functions, mostly with tables of cases that tie a text to
 * its seconds, nanoseconds and offset. Formatting and parsing are checked separately against fixed
 * values, then together in a round trip, so an error that cancels out between the two would still
 * show. The rest covers normalising, comparing, saturating differences and the local zone.
 * SCOPED_TRACE names the failing row of a table.
 */
#include "internal/platform/time/time_point.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace orvane {
namespace {

TEST(TimeTest, ZeroTime) {
  // The default value and the parsed text must meet at the same instant, which ties the constant
  // in the header to the date conversion.
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), Time::kZeroUnixSeconds);
  auto text = FormatRFC3339(zero);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "0001-01-01T00:00:00Z");
  auto back = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->IsZero());
}

TEST(TimeTest, Format) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::int32_t offset;
    const char* want;
  };
  // The offset shifts the written fields but not the instant: 1700000000 with 7200 added falls on
  // the next day, 15 November, at 00:13:20.
  constexpr Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 0, 0, "2023-11-14T22:13:20Z"},
      {1700000000, 500000000, 0, "2023-11-14T22:13:20.5Z"},
      {1700000000, 120000, 0, "2023-11-14T22:13:20.00012Z"},
      {1700000000, 1, 0, "2023-11-14T22:13:20.000000001Z"},
      {1700000000, 999999999, 0, "2023-11-14T22:13:20.999999999Z"},
      {1700000000, 0, 7200, "2023-11-15T00:13:20+02:00"},
      {1700000000, 0, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},      // leap day of a 400-year
      {-1, 0, 0, "1969-12-31T23:59:59Z"},             // before the epoch
      {-62167219200, 0, 0, "0000-01-01T00:00:00Z"},   // first writable instant
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},   // last writable instant
      {253402297199, 0, 3600, "9999-12-31T23:59:59+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = FormatRFC3339(Time::FromUnix(c.seconds, c.nanos, c.offset));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TimeTest, FormatRejectsYearsOutsideFourDigits) {
  struct Case {
    std::int64_t seconds;
    std::int32_t offset;
  };
  // The two int64 limits with an offset pointing outwards overflow the sum of seconds and offset;
  // the other rows get past that sum and fail on the year.
  constexpr Case cases[] = {
      {-62167219201, 0},                              // 0000-01-01 minus one second
      {253402300800, 0},                              // 10000-01-01
      {253402300799, 3600},                           // fine in UTC, year 10000 at +01:00
      {-62167219200, -3600},                          // fine in UTC, year -1 at -01:00
      {std::numeric_limits<std::int64_t>::max(), 3600},
      {std::numeric_limits<std::int64_t>::min(), -3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Text already in the buffer shows that a failed call neither appends to it nor clears it.
    std::string out = "kept";
    const Error err = AppendRFC3339(out, Time::FromUnix(c.seconds, 0, c.offset));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Time.MarshalJSON: year outside of range [0,9999]");
    EXPECT_EQ(out, "kept");
  }
}

TEST(TimeTest, ParseValid) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
    std::int32_t offset;
  };
  // The expected seconds are UTC, so a positive offset is subtracted: +23:59 is 23 * 3600 + 59 *
  // 60 = 86340 seconds, and the last row lies that much before the end of year 9999 in UTC.
  constexpr Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0, 0},
      {"2023-11-14t22:13:20z", 1700000000, 0, 0},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500000000, 0},
      {"2023-11-14T22:13:20.000000001Z", 1700000000, 1, 0},
      {"2023-11-14T22:13:20.123456789Z", 1700000000, 123456789, 0},
      {"2023-11-15T00:13:20+02:00", 1700000000, 0, 7200},
      {"2023-11-14T16:43:20-05:30", 1700000000, 0, -19800},
      {"2023-11-14T22:13:20-00:00", 1700000000, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59.999999999+23:59", 253402300799 - 86340, 999999999, 86340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRFC3339(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->UnixSeconds(), c.seconds);
    EXPECT_EQ(got->Nanos(), c.nanos);
    EXPECT_EQ(got->OffsetSeconds(), c.offset);
  }
}

TEST(TimeTest, ParseInvalid) {
  // The rows reach different checks: wrong shape, fields out of range, a fraction that is empty or
  // has ten digits, a bad offset, and text left over after a complete time.
  constexpr const char* cases[] = {
      "",
      "2023-11-14",
      "2023-11-14T22:13:20",         // no offset
      "2023-11-14 22:13:20Z",        // space instead of T
      "2023-11-14T22:13Z",           // no seconds
      "23-11-14T22:13:20Z",          // two-digit year
      "+2023-11-14T22:13:20Z",
      "2023-13-01T00:00:00Z",        // month 13
      "2023-00-01T00:00:00Z",
      "2023-02-29T00:00:00Z",        // not a leap year
      "1900-02-29T00:00:00Z",        // century, not a leap year
      "2023-04-31T00:00:00Z",
      "2023-01-00T00:00:00Z",
      "2023-01-01T24:00:00Z",
      "2023-01-01T00:60:00Z",
      "2023-01-01T00:00:60Z",        // no leap seconds
      "2023-01-01T00:00:00.Z",       // empty fraction
      "2023-01-01T00:00:00.1234567890Z",
      "2023-01-01T00:00:00,5Z",
      "2023-01-01T00:00:00+0200",
      "2023-01-01T00:00:00+02",
      "2023-01-01T00:00:00+24:00",
      "2023-01-01T00:00:00+02:60",
      "2023-01-01T00:00:00ZZ",
      "2023-01-01T00:00:00Z ",
      "2023-01-01T00:00:00UTC",
      "2023-1a-01T00:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got.ok());
    // rfind with start position 0 can match only at the beginning, so this tests the prefix
    // without fixing the reason that follows.
    EXPECT_EQ(got.error().Message().rfind("parsing time \"", 0), 0U) << got.error().Message();
  }
}

TEST(TimeTest, ParseFormatRoundTripKeepsOffset) {
  // These texts are already in the form the formatter writes, so they can be compared exactly. A
  // fraction of ".250" would come back as ".25" and not match.
  constexpr const char* cases[] = {
      "2023-11-15T00:13:20.25+02:00",
      "1969-07-20T20:17:40Z",
      "2000-01-01T00:00:00.000000001-11:45",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok());
    auto back = FormatRFC3339(*t);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text);
  }
}

TEST(TimeTest, FromUnixNormalisesNanos) {
  // One nanosecond below zero borrows a whole second: 10 s - 1 ns is 9 s + 999999999 ns. The
  // second case carries two seconds the other way.
  const Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanos(), 999999999);
  const Time u = Time::FromUnix(10, 2'000'000'001);
  EXPECT_EQ(u.UnixSeconds(), 12);
  EXPECT_EQ(u.Nanos(), 1);
}

TEST(TimeTest, CompareAndDifference) {
  // a and b are one instant at two offsets, so they are equal without being identical.
  const Time a = Time::FromUnix(100, 500, 3600);
  const Time b = a.UTC();
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.Identical(b));
  EXPECT_TRUE(a.WithOffset(0).Identical(b));
  const Time c = Time::FromUnix(101, 0);
  EXPECT_LT(a, c);
  // 101 s minus 100 s and 500 ns leaves 999999500 ns; the nanosecond parts differ by -500, so this
  // also covers a negative part in the sum.
  EXPECT_EQ(c.NanosSince(a), 999'999'500);
  EXPECT_EQ(a.NanosSince(c), -999'999'500);
  // The distance from the year 1 to the largest second count does not even fit as seconds, so the
  // result sticks at the limit on the side of the sign.
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<std::int64_t>::max(), 0).NanosSince(Time()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Time().NanosSince(Time::FromUnix(std::numeric_limits<std::int64_t>::max(), 0)),
            std::numeric_limits<std::int64_t>::min());
}

TEST(TimeTest, NowCarriesLocalOffset) {
  ::setenv("TZ", "XST-5:30", 1);  // POSIX form: +05:30, no daylight saving, no tzdata needed
  ::tzset();
  // Both clocks are read before TZ is unset again. localtime_r need not look at TZ itself, hence
  // the tzset call after each change.
  const Time local = Time::Now();
  const Time utc = Time::NowUTC();
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(utc.OffsetSeconds(), 0);
  EXPECT_EQ(local.OffsetSeconds(), 19800);
  // The difference is between instants, so the 19800 seconds of offset do not count; a minute
  // leaves room for a slow run.
  EXPECT_LT(std::llabs(utc.NanosSince(local)), 60'000'000'000LL);
  EXPECT_GT(utc.UnixSeconds(), 1700000000);
}

}  // namespace
}  // namespace orvane
