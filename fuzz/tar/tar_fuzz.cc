// Layer tars, unpacked as a pull unpacks them. On first use the process confines itself: a
// private mount namespace, a fresh tmpfs as its whole view of the file system holding the layer's
// root, a sentinel directory, /proc (the unpacker sets extended attributes through it) and /usr
// read-only (the sanitizers' symbolizer lives there). Needs root, like the unpacker itself.
//
// Oracle: after each tar the tmpfs holds nothing but those entries and the sentinel is as it was,
// so nothing was created, changed or removed outside the layer's root, through "..", absolute
// names, symbolic or hard links alike.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/check/check.h"
#include "pkg/image/applier/unpack.h"
#include "test/pull/chunk_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kJail = "/tmp/pellum-fuzz-tar";
constexpr const char* kLayer = "/root/layer";
constexpr const char* kSentinelText = "outside the layer";

void Must(bool ok, const std::string& what) {
  if (!ok) fuzz::Fail(what + ": " + std::strerror(errno));
}

// The jail's top level as it is made; nothing may be added or taken away.
const std::set<std::string>& TopLevel() {
  static const std::set<std::string> names = {"bin", "lib", "lib64", "outside", "proc", "root", "usr"};
  return names;
}

void Confine() {
  Must(unshare(CLONE_NEWNS) == 0, "unshare of the mount namespace (the tar target needs root)");
  Must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "making mounts private");
  // Mounted over the host's /tmp in this namespace only: nothing is left behind on exit.
  Must(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0755") == 0, "tmpfs over /tmp");
  Must(mkdir(kJail, 0755) == 0, "jail");
  Must(mount("tmpfs", kJail, "tmpfs", 0, "mode=0755,size=1g") == 0, "jail tmpfs");
  const std::string jail = kJail;
  for (const char* d : {"root", "proc", "usr", "outside"}) Must(mkdir((jail + "/" + d).c_str(), 0755) == 0, d);
  for (const char* l : {"bin", "lib", "lib64"}) Must(symlink((std::string("usr/") + l).c_str(), (jail + "/" + l).c_str()) == 0, l);
  int fd = open((jail + "/outside/sentinel").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  Must(fd >= 0 && write(fd, kSentinelText, std::strlen(kSentinelText)) == static_cast<ssize_t>(std::strlen(kSentinelText)),
       "sentinel");
  close(fd);
  Must(mount("proc", (jail + "/proc").c_str(), "proc", 0, nullptr) == 0, "proc");
  Must(mount("/usr", (jail + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /usr");
  Must(mount(nullptr, (jail + "/usr").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0, "/usr read-only");
  // The working directory stays where it was: libFuzzer writes new inputs and crashes there.
  Must(chroot(kJail) == 0, "chroot");
}

std::set<std::string> List(const char* dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void CheckNothingOutside() {
  fuzz::Check(List("/") == TopLevel(), "an entry appeared or vanished at the top of the file system");
  fuzz::Check(List("/root") == std::set<std::string>{"layer"}, "an entry appeared beside the layer's root");
  fuzz::Check(List("/outside") == std::set<std::string>{"sentinel"}, "the sentinel directory changed");
  struct stat st;
  fuzz::Check(lstat("/outside/sentinel", &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                  st.st_size == static_cast<off_t>(std::strlen(kSentinelText)),
              "the sentinel changed");
  fuzz::Check(lstat(kLayer, &st) == 0 && S_ISDIR(st.st_mode), "the layer's root is no longer a directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool confined = (Confine(), true);
  (void)confined;
  Must(mkdir(kLayer, 0755) == 0, "layer root");
  pulltest::ChunkReader tar(fuzz::Text(data, size), size + 1);
  (void)applier::Unpack(tar, kLayer);
  CheckNothingOutside();
  std::error_code ec;
  fs::remove_all(kLayer, ec);
  Must(!ec, "removing the layer's root: " + ec.message());
  return 0;
}
