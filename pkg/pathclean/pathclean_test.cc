/*
 * Checks Clean and Join against tables of exact results. The Join table covers both ways out of
 * Join: "..", "..", "a" is clean once concatenated, while "a", "b/" gives "a/b/" and has to be
 * cleaned.
 */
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

TEST(PathClean, Join) {
  struct Case {
    // Each list's backing array lives as long as cases, since the row is initialised in place; a
    // copied row would not extend that lifetime.
    std::initializer_list<std::string_view> elems;
    const char* out;
  } cases[] = {
      {{"/mnt/volumes", "7f3c", "logs"}, "/mnt/volumes/7f3c/logs"},
      {{"/v2", "", "manifests", "sha256:ab"}, "/v2/manifests/sha256:ab"},  // empty elements are skipped
      {{"/a//", "b/"}, "/a/b"},
      {{"", "x"}, "x"},
      {{"a", "../b"}, "b"},
      {{"/v2", "../../etc"}, "/etc"},  // no climbing above the root
      {{"", ""}, ""},                  // nothing to join: empty, not "."
      {{}, ""},
      // clean as joined, or only just not
      {{"..", "..", "a"}, "../../a"},
      {{"a", ".."}, "."},
      {{"/", "a"}, "/a"},
      {{"/a", "."}, "/a"},
      {{"a", "b/"}, "a/b"},
      {{"a", "..", ".."}, ".."},
      {{"/", ".."}, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathclean::Join(c.elems), c.out) << c.out;
}
