#include "pkg/protoruntime/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace protoruntime {
namespace {

const errors::Error errOverflow = errors::New("proto: integer overflow");

TEST(Wire, VarintSizesAndRoundTrips) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ull << 56) - 1, 8}, {1ull << 56, 9},
      {(1ull << 63) - 1, 9}, {1ull << 63, 10}, {~0ull, 10}};
  for (auto [v, size] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(SizeVarint(v), size);
    std::uint8_t buf[12] = {};
    EXPECT_EQ(EncodeVarint(buf, 12, v), 12 - size);
    std::size_t i = 12 - size;
    std::uint64_t back = 0;
    ASSERT_FALSE(ReadVarint(std::span<const std::uint8_t>(buf, 12), i, back, errOverflow));
    EXPECT_EQ(back, v);
    EXPECT_EQ(i, 12u);
  }
}

TEST(Wire, TenthByteKeepsOnlyItsLowestBit) {
  const std::uint8_t ten[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F};
  std::size_t i = 0;
  std::uint64_t v = 0;
  ASSERT_FALSE(ReadVarint(ten, i, v, errOverflow));
  EXPECT_EQ(v, (1ull << 63) | 1);
  const std::uint8_t eleven[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  i = 0;
  EXPECT_EQ(ReadVarint(eleven, i, v, errOverflow), errOverflow);
  i = 0;
  EXPECT_EQ(ReadVarint(std::span(eleven).first(3), i, v, errOverflow), errors::ErrUnexpectedEOF);
}

TEST(Wire, CopyBytesOfEveryShortLengthTouchesNothingElse) {
  std::uint8_t src[40];
  for (int k = 0; k < 40; ++k) src[k] = static_cast<std::uint8_t>(k + 1);
  for (std::size_t n = 0; n <= 33; ++n) {
    std::uint8_t dst[42];
    std::memset(dst, 0xEE, sizeof dst);
    CopyBytes(dst + 1, src, n);
    EXPECT_EQ(dst[0], 0xEE) << n;
    EXPECT_EQ(std::memcmp(dst + 1, src, n), 0) << n;
    EXPECT_EQ(dst[n + 1], 0xEE) << n;
  }
}

// A length whose field fits in one byte takes the short path, one that runs past the input does not.
TEST(Wire, OneByteLengthsAreCheckedAgainstTheInput) {
  const errors::Error negative = errors::New("negative");
  const WireErrors e{negative, errOverflow, errOverflow};
  const std::uint8_t fits[] = {0x02, 'a', 'b'};
  std::size_t i = 0, end = 0;
  ASSERT_FALSE(ReadLengthDelimited(fits, i, end, e));
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(end, 3u);
  i = 0;
  EXPECT_EQ(ReadLengthDelimited(std::span(fits).first(2), i, end, e), errors::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace protoruntime
