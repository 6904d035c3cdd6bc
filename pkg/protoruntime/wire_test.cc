#include "pkg/protoruntime/wire.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace protoruntime
