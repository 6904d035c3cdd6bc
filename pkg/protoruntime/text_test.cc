#include "pkg/protoruntime/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace protoruntime {
namespace {

TEST(Text, QuotesWithTextFormatEscapes) {
  std::string out;
  AppendTextField(out, "name", std::string("a\"b\\c\n\r\t\x01\xff'", 11));
  EXPECT_EQ(out, R"(name:"a\"b\\c\n\r\t\001\377'" )");
}

TEST(Text, UnknownFieldsByNumber) {
  const std::uint8_t fields[] = {0x08, 0x96, 0x01, 0x12, 0x01, 'x', 0x1B, 0x20, 0x01, 0x1C, 0x2D, 1, 0, 0, 0};
  std::string out;
  AppendUnknownFields(out, fields);
  EXPECT_EQ(out, R"(1:150 2:"x" 3 {4:1 } 5:0x1 )");
  // Bytes that do not form a field end the text with a note.
  const std::uint8_t broken[] = {0x08, 0x01, 0x12, 0x05, 'x'};
  out.clear();
  AppendUnknownFields(out, broken);
  EXPECT_EQ(out, "1:1 /* 3 unknown bytes */");
}

TEST(Text, Doubles) {
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(1e6), "1e+06");
  EXPECT_EQ(FormatDouble(-2.5), "-2.5");
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(FormatDouble(std::nan("")), "nan");
}

TEST(Text, DoublesInTheRecordsOwnForm) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {-0.0, "-0"},          {1, "1"},           {1.5, "1.5"},
      {123456, "123456"}, {1e6, "1e+06"},        {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {1e-05, "1e-05"},      {0.1, "0.1"},       {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},          {std::nan(""), "NaN"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(FormatDoubleShort(v), text) << v;
}

}  // namespace
}  // namespace protoruntime
