#include "pkg/protoruntime/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

// The reader gives the same result wherever the varint sits: far from the end of the input, or
// with the end inside the ten bytes a varint may take.
TEST(Wire, VarintsReadAlikeAtEveryDistanceFromTheEnd) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t value;  // when it reads
    const errors::Error* err;
  };
  const Case cases[] = {
      {{0x05}, 5, nullptr},
      {{0x80, 0x01}, 128, nullptr},
      {{0xFF, 0xFF, 0x03}, 65535, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~0ull, nullptr},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, &errOverflow},
      {{0x80, 0x80, 0x80}, 0, &errors::ErrUnexpectedEOF},  // the input ends inside it
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 2; ++before) {
      // A cut varint must end the input; the others are followed by up to twelve bytes.
      for (std::size_t after = 0; after <= (c.err == &errors::ErrUnexpectedEOF ? 0 : 12); ++after) {
        SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes, " << before << " before, " << after << " after");
        std::vector<std::uint8_t> buf(before, 0x7F);
        buf.insert(buf.end(), c.bytes.begin(), c.bytes.end());
        buf.resize(buf.size() + after, 0xFF);
        std::size_t i = before;
        std::uint64_t out = 0;
        errors::Error err = ReadVarint(buf, i, out, errOverflow);
        if (c.err) {
          EXPECT_EQ(err, *c.err);
        } else {
          ASSERT_FALSE(err);
          EXPECT_EQ(out, c.value);
          EXPECT_EQ(i, before + c.bytes.size());
        }
      }
    }
  }
}

TEST(Wire, CountFieldsCountsOneTagAndStopsWhereItCannotStep) {
  // Field 3 (length-delimited) three times, between a varint, a fixed64, a fixed32 and another
  // length-delimited field.
  const std::vector<std::uint8_t> fields = {0x1A, 0x01, 'a',  0x08, 0x96, 0x01, 0x1A, 0x00, 0x11, 1,
                                            2,    3,    4,    5,    6,    7,    8,    0x15, 1,    2,
                                            3,    4,    0x22, 0x02, 'x',  'y',  0x1A, 0x02, 'b',  'c'};
  EXPECT_EQ(CountFields(fields, 0, 0x1A), 3u);
  EXPECT_EQ(CountFields(fields, 6, 0x1A), 2u);
  EXPECT_EQ(CountFields(fields, 3, 0x08), 1u);
  std::vector<std::uint8_t> group(fields.begin(), fields.begin() + 8);
  group.insert(group.end(), {0x0B, 0x1A, 0x00});  // a group start: the walk stops before it
  EXPECT_EQ(CountFields(group, 0, 0x1A), 2u);
  std::vector<std::uint8_t> cut = {0x1A, 0x00, 0x1A, 0x05, 'a', 0x1A, 0x00};  // a length past the end
  EXPECT_EQ(CountFields(cut, 0, 0x1A), 2u);
}

}  // namespace
}  // namespace protoruntime
