#include "pkg/pathclean/pathclean.h"

#include <gtest/gtest.h>

TEST(PathClean, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},      {"a/./b/../c", "a/c"},
      {"/../a", "/a"},    {"../../a", "../../a"}, {"a/../..", ".."},      {"/a/b/../../..", "/"},
      {"./", "."},        {"a/b/c/..", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathclean::Clean(c.in), c.out) << c.in;
}
