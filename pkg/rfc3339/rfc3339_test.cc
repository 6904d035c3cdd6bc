/*
 * Exercises the date-time functions by parsing text, then comparing the formatted text, epoch
 * seconds or order that comes out. Expected values are exact, so an error of one nanosecond or one
 * minute of offset shows. The arithmetic tests go on to the ends of the year range, where the zone
 * of the result may change. The local-time test alters the process's TZ and leaves it at UTC.
 */
#include "pkg/rfc3339/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rfc3339 {
namespace {

// Text need not come back byte for byte: .500 shortens to .5, thirteen fraction digits keep nine,
// and +00:00 turns into Z.
TEST(Rfc3339, FormatsParsedTimes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:00:00.500Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.000000000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789+01:00", "2024-05-01T10:00:00.123456789+01:00"},
      {"2024-05-01T10:00:00.1234567891234-07:30", "2024-05-01T10:00:00.123456789-07:30"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    Time t;
    ASSERT_FALSE(Parse(c.in, &t)) << c.in;
    EXPECT_EQ(Format(t), c.out) << c.in;
  }
}

TEST(Rfc3339, RefusesMalformedText) {
  // Among the faults are a missing zone, a space for the T, 29 February in a common year, a point
  // without digits, hour 24 and text after the Z.
  for (const char* in : {"", "yesterday", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2023-02-29T00:00:00Z",
                         "2024-05-01T10:00:00.Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00+24:00",
                         "2024-05-01T10:00:00Zx", "2024-13-01T10:00:00Z"}) {
    Time t;
    auto err = Parse(in, &t);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.Text(), std::string("parsing time \"") + in + "\" as RFC 3339: invalid time");
  }
}

TEST(Rfc3339, OrdersByInstantAcrossZones) {
  Time a, b, c;
  // 10:00 at +02:00 is 08:00Z, so a and b are one instant with different fields, and c is a
  // nanosecond later.
  ASSERT_FALSE(Parse("2024-05-01T10:00:00+02:00", &a));
  ASSERT_FALSE(Parse("2024-05-01T08:00:00Z", &b));
  ASSERT_FALSE(Parse("2024-05-01T08:00:00.000000001Z", &c));
  EXPECT_EQ(Compare(a, b), 0);
  EXPECT_TRUE(Before(b, c));
  EXPECT_FALSE(Before(c, a));
  EXPECT_EQ(UnixSeconds(b), 1714550400);
  EXPECT_EQ(UnixSeconds(UnixEpoch()), 0);
  Time year1;
  ASSERT_FALSE(Parse("0001-01-01T00:00:00Z", &year1));
  EXPECT_TRUE(Before(year1, UnixEpoch()));
  // The year 1 begins 719162 days before the epoch, and 719162 * 86400 = 62135596800.
  EXPECT_EQ(UnixSeconds(year1), -62135596800);
}

TEST(Rfc3339, ArithmeticSaturatesInsteadOfOverflowing) {
  Time now = FromUnix(1714550400, 5, 60);
  EXPECT_EQ(Format(now), "2024-05-01T09:00:00.000000005+01:00");
  EXPECT_EQ(Format(AddSeconds(now, -3600)), "2024-05-01T08:00:00.000000005+01:00");
  // Past the ends of every zone: the earliest and the latest instant a time stamp can state.
  EXPECT_EQ(Format(AddSeconds(now, INT64_MIN)), "0000-01-01T00:00:00+23:59");
  EXPECT_EQ(Format(AddSeconds(now, -9223372036854775807)), "0000-01-01T00:00:00+23:59");
  // The seconds of now are positive, so a plain 64-bit sum would overflow here.
  EXPECT_EQ(Format(AddSeconds(now, INT64_MAX)), "9999-12-31T23:59:59.999999999-23:59");
  // FromUnix stays in the zone it is given, so it clamps to the start of year 0000 at -01:30
  // instead of moving to +23:59.
  EXPECT_EQ(Format(FromUnix(INT64_MIN, 0, -90)), "0000-01-01T00:00:00-01:30");
  EXPECT_EQ(Format(FromUnix(-1, 0, 0)), "1969-12-31T23:59:59Z");
}

// Just outside the years of t's zone, the instant is kept exactly in a zone that can show it.
TEST(Rfc3339, ArithmeticKeepsInstantsOtherZonesCanShow) {
  Time y0, y9999;
  // y0 is 03:30Z on 1 January 0000. One second earlier is 03:29:59Z, still in the year before at
  // -03:30, but at +23:59 it reads 03:28:59 on 2 January.
  ASSERT_FALSE(Parse("0000-01-01T00:00:00-03:30", &y0));
  ASSERT_FALSE(Parse("9999-12-31T23:59:59.5+05:00", &y9999));
  struct Case {
    Time from;
    std::int64_t seconds;
    std::string want;
  } cases[] = {
      {y0, -1, "0000-01-02T03:28:59+23:59"},
      {y0, -3600 * 3, "0000-01-02T00:29:00+23:59"},
      {y9999, 1, "9999-12-30T19:01:00.5-23:59"},
  };
  for (const auto& c : cases) {
    Time got = AddSeconds(c.from, c.seconds);
    EXPECT_EQ(Format(got), c.want) << Format(c.from) << " " << c.seconds;
    EXPECT_EQ(UnixSeconds(got), UnixSeconds(c.from) + c.seconds) << c.want;
  }
}

TEST(Rfc3339, NowCarriesTheLocalOffset) {
  // POSIX TZ offsets count west as positive, so -5:30 means 330 minutes east; tzset makes the C
  // library read the new value.
  ASSERT_EQ(::setenv("TZ", "XST-5:30", 1), 0);
  ::tzset();
  Time t = Now();
  EXPECT_EQ(t.offsetMinutes, 330);
  std::string s = Format(t);
  EXPECT_EQ(s.substr(s.size() - 6), "+05:30");
  ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
  ::tzset();
  s = Format(Now());
  EXPECT_EQ(s.back(), 'Z');
  Time back;
  ASSERT_FALSE(Parse(s, &back));
}

}  // namespace
}  // namespace rfc3339
