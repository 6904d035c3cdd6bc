// Helpers of the pull tests beside test/registry's: shell commands, layer tar fixtures, a file reader.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/image/applier/reader.h"
#include "pkg/image/snapshot/mount.h"
#include "test/files/files.h"
#include "test/registry/fixture.h"
#include "pkg/mounts/mounts.h"

namespace pulltest {

inline int Sh(const std::string& cmd) { return std::system(("set -e; " + cmd).c_str()); }

inline bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Writes the named fixture of test/pull/tarfix.py to out (tests run from the source root).
inline void MakeTar(const std::string& name, const std::string& out) {
  if (Sh("/usr/bin/python3 test/pull/tarfix.py '" + name + "' '" + out + "'") != 0) std::abort();
}

// The tree below dir as test/pull/treelist.py lists it (contents, modes, owners, links, xattrs);
// flags are treelist.py's options.
inline std::string Listing(const std::string& dir, const std::string& flags = "") {
  filestest::TempDir out("pellum-list");
  if (Sh("/usr/bin/python3 test/pull/treelist.py " + flags + " '" + dir + "' > " + out / "l") != 0) {
    return "listing failed";
  }
  return filestest::ReadFile(out / "l");
}

// Mounts the mount list written in target for chain on mnt (created) with the real overlay file
// system, and returns the listing of the mounted tree.
inline std::string MountedListing(const std::string& target, const std::string& chain, const std::string& mnt,
                                  const std::string& flags = "") {
  auto list = nlohmann::json::parse(filestest::ReadFile(target + "/" + chain));
  std::vector<mounts::Mount> mounts;
  for (const auto& m : list) {
    mounts::Mount r{m["Type"], m["Source"], {}};
    if (!m["Options"].is_null()) r.Options = m["Options"].get<std::vector<std::string>>();
    mounts.push_back(r);
  }
  mkdir(mnt.c_str(), 0755);
  if (auto err = mounts::MountAll(mounts, mnt)) return "mount failed: " + err.Text();
  std::string l = Listing(mnt, flags);
  if (auto err = mounts::Unmount(mnt)) return "unmount failed: " + err.Text();
  return l;
}

// Mounts an overlay record as the kernel reads it: the options joined with ',' in one mount
// call, as a consumer of the mount-list file would pass them.
inline int KernelMountOverlay(const mounts::Mount& m, const std::string& target) {
  std::string data;
  for (const auto& o : m.Options) data += (data.empty() ? "" : ",") + o;
  return mount(m.Source.c_str(), target.c_str(), m.Type.c_str(), MS_RDONLY, data.c_str());
}

// A Reader over a file.
class FileReader : public applier::BlobReader {
 public:
  explicit FileReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override {
    if (fd_ >= 0) close(fd_);
  }
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override {
    ssize_t k = read(fd_, buf, n);
    if (k < 0) return {0, errors::Errno(errno)};
    return {static_cast<size_t>(k), {}};
  }

 private:
  int fd_;
};

}  // namespace pulltest
