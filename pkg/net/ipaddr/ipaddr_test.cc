/*
 * Checks addresses and prefixes mainly through their text: parsing, printing, mask and broadcast
 * arithmetic, and the refusal of malformed input.
 */
#include "pkg/net/ipaddr/ipaddr.h"

#include <gtest/gtest.h>

namespace ipaddr {
namespace {

TEST(IPAddrPrefix, KeepsHostAddressAndRejectsMalformed) {
  auto p = Prefix::ParseCIDR("10.0.0.5/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.0.0.5/24");
  EXPECT_EQ(p->Mask().String(), "255.255.255.0");
  EXPECT_EQ(p->Broadcast().String(), "10.0.0.255");
  auto v6 = Prefix::ParseCIDR("fd00::5/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Mask().String(), "ffff:ffff:ffff:ffff::");
  EXPECT_FALSE(v6->Broadcast().Valid());
  // /33 and /129 lie one past the width of their family, and /0024 has too many digits although
  // its value would fit.
  for (const char* bad : {"10.0.0.5", "10.0.0.5/33", "10.0.0/24", "10.0.0.5/", "10.0.0.5/-1", "10.0.0.5/2x",
                          "fd00::1/129", "", "/24", "10.0.0.5/0024"}) {
    EXPECT_FALSE(Prefix::ParseCIDR(bad)) << bad;
  }
}

TEST(IPAddrMaskBits, ContiguousOnly) {
  EXPECT_EQ(MaskBits(Addr::V4(255, 255, 255, 0)), 24);
  // An all-zero mask is contiguous with length 0, unlike the missing address below, which gives
  // -1.
  EXPECT_EQ(MaskBits(Addr::V4(0, 0, 0, 0)), 0);
  EXPECT_EQ(MaskBits(Addr::V4(255, 255, 255, 255)), 32);
  EXPECT_EQ(MaskBits(Addr::V4(255, 0, 255, 0)), -1);
  EXPECT_EQ(MaskBits(Addr()), -1);
}

TEST(IPAddr, ParseAndPrint) {
  EXPECT_FALSE(Addr::Parse("1.2.3"));
  // A trailing blank is not trimmed.
  EXPECT_FALSE(Addr::Parse("1.2.3.4 "));
  EXPECT_EQ(Addr::Parse("::1")->String(), "::1");
  EXPECT_TRUE(Addr::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_EQ(strfmt::Format("%v|%s", Addr::V4(1, 2, 3, 4), Addr()), "1.2.3.4|<nil>");
}

}  // namespace
}  // namespace ipaddr
