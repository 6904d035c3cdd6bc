#include "pkg/image/applier/pathtable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace applier {
namespace {

// Enough paths to grow the slots many times and fill several chunks, with names shared between
// parents and parents that are prefixes of siblings: every path keeps its own node, found again
// by its path, and gives its path back.
TEST(PathTable, ManyPathsKeepDistinctNodes) {
  PathTable t;
  std::map<std::string, PathTable::Id> ids;
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 400; ++f) {
      std::string dir = "usr/share/doc/pkg" + std::to_string(d);
      for (std::string rel : {dir + "/file" + std::to_string(f), dir + "x/file" + std::to_string(f),
                              "file" + std::to_string(f) + "/" + dir}) {
        ids[rel] = t.Add(rel);
      }
    }
  }
  std::map<PathTable::Id, std::string> seen;
  for (const auto& [rel, id] : ids) {
    ASSERT_TRUE(seen.emplace(id, rel).second) << rel << " shares its node with " << seen[id];
    EXPECT_EQ(t.Find(rel), id) << rel;
    EXPECT_EQ(t.Add(rel), id) << rel;
    EXPECT_EQ(t.Path(id), rel);
  }
  EXPECT_EQ(t.Find(""), PathTable::kRoot);
  EXPECT_EQ(t.Path(PathTable::kRoot), "");
  EXPECT_EQ(t.Find("usr/share/doc/pkg1/file400"), PathTable::kNone);
  EXPECT_EQ(t.Find("usr/share/nothing/file1"), PathTable::kNone);
  EXPECT_EQ(t.Child(t.Find("usr/share"), "doc"), t.Find("usr/share/doc"));
}

TEST(PathTable, MarksStayOnTheirNode) {
  PathTable t;
  auto a = t.Add("a/b");
  t.Mark(a);
  for (int i = 0; i < 5000; ++i) t.Add("a/c" + std::to_string(i));  // growth moves slots, not nodes
  EXPECT_TRUE(t.Marked(t.Find("a/b")));
  EXPECT_FALSE(t.Marked(t.Find("a")));
  EXPECT_FALSE(t.Marked(t.Find("a/c1")));
}

}  // namespace
}  // namespace applier
