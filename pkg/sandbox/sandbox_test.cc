/*
 * Pins the exact layout of log paths and the names accepted as path elements, building the paths
 * from VolumesRoot and LogDirName as a pod's would be.
 */
#include <gtest/gtest.h>

#include "pkg/pathclean/pathclean.h"
#include "pkg/sandbox/constants.h"
#include "pkg/sandbox/logpath.h"

namespace sandbox {
namespace {

TEST(LogPath, Joins) {
  EXPECT_EQ(VolumesRoot, "/mnt/volumes");
  std::string logs = pathclean::Join({VolumesRoot, "7f3c", LogDirName});
  EXPECT_EQ(logs, "/mnt/volumes/7f3c/logs");
  EXPECT_EQ(DirPath(logs, "app", 2), "/mnt/volumes/7f3c/logs/app/2");
  EXPECT_EQ(FilePath(logs, "app", 2, 0), "/mnt/volumes/7f3c/logs/app/2/0.log");
  // Doubled and trailing slashes in dir vanish in the join, while a negative restart count is
  // written as it stands.
  EXPECT_EQ(FilePath("/a//b/", "c", -1, 12), "/a/b/c/-1/12.log");
}

TEST(LogPath, CheckPathElement) {
  // The explicit length 3 keeps the NUL inside the view; built from the pointer alone it would
  // stop at "a", a name that is accepted.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_TRUE(CheckPathElement("pod UID", bad)) << bad;
  }
  EXPECT_EQ(CheckPathElement("container name", "..").Text(), "invalid container name \"..\": not usable as a path element");
  for (std::string_view good : {"7f3c-11", "...", "a.b", "-x"}) EXPECT_FALSE(CheckPathElement("pod UID", good)) << good;
}

}  // namespace
}  // namespace sandbox
