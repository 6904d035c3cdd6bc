/*
 * Turns mount lists into JSON and runs callbacks on short-lived mounts. WithTempMount and
 * RemoveStaleTempMounts share the set of directories in use and its mutex. A directory is made and
 * registered under one hold of the lock, and the cleaner scans under the same lock, so it cannot
 * meet a new directory that is not registered yet. The mutex is not held while the callback runs
 * or while stale directories are unmounted.
 */
#include "pkg/image/snapshot/mount.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "pkg/errors/errorf.h"
#include "pkg/image/snapshot/paths.h"
#include "pkg/jsonio/writer.h"
#include "pkg/mounts/mounts.h"
#include "pkg/pathclean/pathclean.h"
#include "pkg/strfmt/strfmt.h"

namespace snapshot {

std::string MountsJSON(const std::vector<mounts::Mount>& mounts) {
  jsonio::Writer w;
  w.BeginArray();
  for (const auto& m : mounts) {
    w.BeginObject();
    w.Key("Type");
    w.String(m.Type);
    w.Key("Source");
    w.String(m.Source);
    w.Key("Options");
    if (m.Options.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& o : m.Options) w.String(o);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

namespace {

constexpr std::string_view kTempMountPrefix = "pellum-mount-";

// The temporary mount directories that this process is using now.
std::mutex tempMountsMu;
std::set<std::string> tempMountsInUse;

std::string TempBase(const std::string& parent) {
  if (!parent.empty()) return parent;
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  return ec ? "/tmp" : base;
}

// The pid in "pellum-mount-<pid>-XXXXXX", or 0 when the name is not of that form.
pid_t OwnerOf(std::string_view name) {
  if (name.substr(0, kTempMountPrefix.size()) != kTempMountPrefix) return 0;
  name.remove_prefix(kTempMountPrefix.size());
  auto dash = name.find('-');
  // Six is the length of the part that mkdtemp fills in. For "pellum-mount-12-aB3xYz" the rest is
  // "12-aB3xYz": 9 characters, the dash at 2, and 9 - 2 - 1 = 6.
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6) return 0;
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    // Tested before each digit is added, so pid is at most 4194304 at that point and the result at
    // most 41943049, which fits pid_t.
    if (c < '0' || c > '9' || pid > 1 << 22) return 0;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but may not
// be signalled by this user.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

errors::Error WithTempMount(const std::vector<mounts::Mount>& mounts, const std::string& parent,
                            const std::function<errors::Error(const std::string& root)>& fn) {
  // The owner's pid in the name tells a later cleaner whether the directory is still in use.
  std::string dir = pathclean::Join({TempBase(parent), strfmt::Format("%s%d-XXXXXX", kTempMountPrefix, getpid())});
  {
    std::lock_guard<std::mutex> l(tempMountsMu);
    if (!mkdtemp(dir.data())) return errors::Errorf("failed to create temp dir: %w", errors::Errno(errno));
    tempMountsInUse.insert(dir);
  }
  // Runs on every return below. After a failed unmount the directory is therefore no longer
  // counted as in use, and a later RemoveStaleTempMounts in this process may take it.
  struct Release {
    const std::string& dir;
    ~Release() {
      std::lock_guard<std::mutex> l(tempMountsMu);
      tempMountsInUse.erase(dir);
    }
  } release{dir};
  if (auto err = mounts::MountAll(mounts, dir)) {
    rmdir(dir.c_str());
    return errors::Errorf("failed to mount %s: %w", dir, err);
  }
  errors::Error result = fn(dir);
  if (result) result = errors::Errorf("mount callback failed on %s: %w", dir, result);
  if (auto err = mounts::Unmount(dir)) return result ? result : err;  // the directory stays: something is still mounted
  rmdir(dir.c_str());
  return result;
}

errors::Error RemoveStaleTempMounts(const std::string& parent) {
  std::string base = TempBase(parent);
  DIR* d = opendir(base.c_str());
  if (!d) return errors::Errorf("failed to read %s: %w", base, errors::Errno(errno));
  std::vector<std::string> stale;
  {
    std::lock_guard<std::mutex> l(tempMountsMu);
    while (struct dirent* e = readdir(d)) {
      pid_t owner = OwnerOf(e->d_name);
      if (owner <= 0) continue;
      std::string path = pathclean::Join({base, e->d_name});
      // This process is alive by definition, so for its own pid the set decides instead. The
      // lookup compares path text, hence both sides build it with TempBase and Join.
      if (owner == getpid() ? tempMountsInUse.count(path) > 0 : Alive(owner)) continue;
      stale.push_back(path);
    }
  }
  closedir(d);
  errors::Error first;
  for (const auto& path : stale) {
    // Only a real directory of ours: never follow a link planted under the name.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    // Each call takes off one of the mounts stacked here, and the first failure, as when none is
    // left, ends the loop. MNT_DETACH lets a busy mount go too.
    for (int i = 0; i < 16 && umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0; ++i) {
    }
    if (rmdir(path.c_str()) != 0 && errno != ENOENT && !first) {
      first = errors::Errorf("failed to remove %s: %w", path, errors::Errno(errno));
    }
  }
  return first;
}

}  // namespace snapshot
