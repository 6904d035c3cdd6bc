// The text form of a time stamp over the whole range of seconds that the wire can carry.
#include "protocols/k8s/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

namespace k8s {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Expected texts from an independent proleptic Gregorian calendar (shifted by 400-year cycles).
TEST(TimeText, BoundarySeconds) {
  const struct {
    std::int64_t sec;
    const char* text;
  } cases[] = {
      {kMin, "-292277022657-01-27 08:29:52 +0000 UTC"}, {kMin + 1, "-292277022657-01-27 08:29:53 +0000 UTC"},
      {kMax, "292277026596-12-04 15:30:07 +0000 UTC"},  {-93692592000, "-0999-01-01 00:00:00 +0000 UTC"},
      {-62198755200, "-0001-01-01 00:00:00 +0000 UTC"}, {-62167219201, "-0001-12-31 23:59:59 +0000 UTC"},
      {-62167219200, "0000-01-01 00:00:00 +0000 UTC"},  {-62135596800, "0001-01-01 00:00:00 +0000 UTC"},
      {253402300799, "9999-12-31 23:59:59 +0000 UTC"},  {253402300800, "10000-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::UnixUTC(c.sec).String(), c.text) << c.sec;
  }
}

class LocalZone : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override { SetZone("UTC"); }
};

TEST_F(LocalZone, NegativeYearsKeepTheirOffset) {
  SetZone("XST-5:30");
  EXPECT_EQ(Time::Unix(-62198755200).String(), "-0001-01-01 05:30:00 +0530 XST");
  SetZone("YST+3");
  EXPECT_EQ(Time::Unix(-62167219200).String(), "-0001-12-31 21:00:00 -0300 YST");
  EXPECT_EQ(Time::Unix(-93692592000 + 10800).String(), "-0999-01-01 00:00:00 -0300 YST");
}

// Beyond the years the zone's rules reach, a local time prints in UTC rather than not at all.
TEST_F(LocalZone, ExtremesPrintInUTC) {
  SetZone("YST+3");
  EXPECT_EQ(Time::Unix(kMin).String(), "-292277022657-01-27 08:29:52 +0000 UTC");
  EXPECT_EQ(Time::Unix(kMax).String(), "292277026596-12-04 15:30:07 +0000 UTC");
}

TEST_F(LocalZone, SecondsNearTheMinimumFromTheWire) {
  SetZone("UTC");
  // Seconds 1 - 2^63 as a ten-byte varint, then nanoseconds 0.
  const std::vector<std::uint8_t> body = {0x08, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x10, 0x00};
  Time t;
  ASSERT_FALSE(t.Unmarshal(body));
  EXPECT_EQ(t.UnixSeconds(), kMin + 1);
  EXPECT_EQ(t.String(), "-292277022657-01-27 08:29:53 +0000 UTC");
}

}  // namespace
}  // namespace k8s
