#include "pkg/ascii/ascii.h"

#include <gtest/gtest.h>

namespace ascii {
namespace {

TEST(Ascii, FoldsOnlyLetters) {
  EXPECT_EQ(Lower("Content-TYPE: X/Y_9@[`{"), "content-type: x/y_9@[`{");
  EXPECT_EQ(Upper("warning-1 z"), "WARNING-1 Z");
  // Bytes beyond ASCII stay as they are (no locale folds them).
  EXPECT_EQ(Lower("\xC3\x84\xE4"), "\xC3\x84\xE4");
}

TEST(Ascii, EqualFoldAndPrefix) {
  struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"a", "ab", false},
      {"@", "`", false} /* differ by the case bit but are not letters */,
      {"[", "{", false},
      {"\xC4", "\xE4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(HasPrefixFold("URN:UUID:1234", "urn:uuid:"));
  EXPECT_FALSE(HasPrefixFold("urn:uu", "urn:uuid:"));
}

}  // namespace
}  // namespace ascii
