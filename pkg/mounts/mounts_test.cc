#include "pkg/mounts/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace mounts {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "pkg-mounts-XXXXXX").string();
    if (mkdtemp(t.data())) path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
bool Mounted(const std::string& target) {
  return ReadFile("/proc/self/mountinfo").find(" " + target + " ") != std::string::npos;
}

// MountAll on a thread of its own: false when it does not return within the limit.
bool MountAllWithin(std::chrono::seconds limit, const std::vector<Mount>& ms, const std::string& target,
                    errors::Error* result) {
  auto done = std::make_shared<std::promise<errors::Error>>();
  auto f = done->get_future();
  std::thread([done, ms, target] { done->set_value(MountAll(ms, target)); }).detach();
  if (f.wait_for(limit) != std::future_status::ready) return false;
  *result = f.get();
  return true;
}

TEST(Mounts, BindMountsAndUnmount) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (const char* d : {"src", "mnt"}) ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
  WriteFile(tmp / "src/a", "A");
  const std::string target = tmp / "mnt";

  ASSERT_FALSE(MountAll({{"bind", tmp / "src", {"rw", "rbind"}}}, target));
  EXPECT_EQ(ReadFile(target + "/a"), "A");
  WriteFile(target + "/b", "B");
  EXPECT_EQ(ReadFile(tmp / "src/b"), "B");
  ASSERT_FALSE(Unmount(target));
  EXPECT_FALSE(Mounted(target));

  // Read-only bind: mounted, then remounted read-only.
  ASSERT_FALSE(MountAll({{"bind", tmp / "src", {"ro", "rbind"}}}, target));
  EXPECT_EQ(ReadFile(target + "/a"), "A");
  EXPECT_LT(creat((target + "/c").c_str(), 0644), 0) << "a read-only bind must refuse writes";
  EXPECT_EQ(errno, EROFS);
  ASSERT_FALSE(Unmount(target));

  auto err = Unmount(target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to unmount " + target + ": invalid argument");
  err = MountAll({{"bind", tmp / "missing", {"ro", "rbind"}}}, target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to mount bind on " + target + ": no such file or directory");
  EXPECT_FALSE(Mounted(target));
}

TEST(Mounts, OverlayDirectoryEscapes) {
  struct Case {
    std::string dir, escaped;
  } cases[] = {{"/plain/dir", "/plain/dir"}, {"a:b", "a\\:b"}, {"c,d", "c\\,d"}, {"e\\f", "e\\\\f"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeOverlayDir(c.dir), c.escaped) << c.dir;
    EXPECT_EQ(SplitOverlayDirs(c.escaped), std::vector<std::string>{c.dir}) << c.escaped;
  }
  EXPECT_EQ(SplitOverlayDirs("x:a\\:b:y\\\\:z"), (std::vector<std::string>{"x", "a:b", "y\\", "z"}));
}

// A writable overlay whose directories hold overlay's special characters: the escaped option
// mounts, lower layers show through in order, and writes land in the upper directory.
TEST(Mounts, WritableOverlayWithSpecialCharacters) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp / "sha256:ab,c\\d";
  for (const char* d : {"", "/l1", "/l2", "/up", "/work", "/mnt"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  WriteFile(root + "/l1/a", "from l1");
  WriteFile(root + "/l1/b", "B");
  WriteFile(root + "/l2/a", "from l2");
  const Mount m{"overlay",
                "overlay",
                {"lowerdir=" + EscapeOverlayDir(root + "/l2") + ":" + EscapeOverlayDir(root + "/l1"),
                 "upperdir=" + EscapeOverlayDir(root + "/up"), "workdir=" + EscapeOverlayDir(root + "/work")}};
  const std::string target = root + "/mnt";
  auto err = MountAll({m}, target);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(target + "/a"), "from l2") << "the first lower directory is the top one";
  EXPECT_EQ(ReadFile(target + "/b"), "B");
  WriteFile(target + "/c", "C");
  ASSERT_FALSE(Unmount(target));
  EXPECT_EQ(ReadFile(root + "/up/c"), "C");
  EXPECT_FALSE(fs::exists(root + "/l1/c"));
}

// The mount data of a deep chain with long absolute paths is far beyond the kernel's one-page
// limit; the mount still succeeds.
TEST(Mounts, DeepOverlayChainBeyondPageLimit) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp / std::string(200, 'd');
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const int depth = 120;
  std::string lower;
  for (int i = 0; i < depth; ++i) {
    std::string dir = root + "/layer-" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/f" + std::to_string(i), std::to_string(i));
    WriteFile(dir + "/top", std::to_string(i));
    lower = EscapeOverlayDir(dir) + (lower.empty() ? "" : ":") + lower;  // newest first
  }
  ASSERT_GT(lower.size(), 4096u * 6);
  const std::string target = tmp / "mnt";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  auto err = MountAll({{"overlay", "overlay", {"lowerdir=" + lower, "ro"}}}, target);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(target + "/f0"), "0");
  EXPECT_EQ(ReadFile(target + "/f" + std::to_string(depth - 1)), std::to_string(depth - 1));
  EXPECT_EQ(ReadFile(target + "/top"), std::to_string(depth - 1));
  ASSERT_FALSE(Unmount(target));
}

// Directories with no common leading directory (a relative one beside an absolute one) still
// mount: the search for a common directory ends on any input.
TEST(Mounts, OverlayDirectoriesWithoutCommonDirectory) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (const char* d : {"l1", "l2", "mnt"}) ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
  WriteFile(tmp / "l1/a", "A");
  WriteFile(tmp / "l2/b", "B");
  // l2 relative to the working directory.
  std::string rel;
  for (char c : fs::current_path().string()) rel += c == '/' ? "../" : "";
  rel += (tmp / "l2").substr(1);
  const Mount m{"overlay", "overlay", {"lowerdir=" + EscapeOverlayDir(rel) + ":" + EscapeOverlayDir(tmp / "l1")}};
  errors::Error err;
  ASSERT_TRUE(MountAllWithin(std::chrono::seconds(20), {m}, tmp / "mnt", &err));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(tmp / "mnt/a") + ReadFile(tmp / "mnt/b"), "AB");
  ASSERT_FALSE(Unmount(tmp / "mnt"));
}

}  // namespace
}  // namespace mounts
