#include "pkg/image/snapshot/mount.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/errors/errorf.h"
#include "pkg/image/snapshot/paths.h"
#include "pkg/jsonio/writer.h"

namespace snapshot {

void StrfmtFormat(std::string& out, const strfmt::Spec& spec, const Mount& m) {
  out += spec.plus ? strfmt::Format("{Type:%s Source:%s Options:%v}", m.Type, m.Source, m.Options)
                   : strfmt::Format("{%s %s %v}", m.Type, m.Source, m.Options);
}

std::string MountsJSON(const std::vector<Mount>& mounts) {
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

std::string EscapeOverlayDir(std::string_view dir) {
  std::string out;
  out.reserve(dir.size());
  for (char c : dir) {
    if (c == '\\' || c == ':' || c == ',') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> SplitOverlayDirs(std::string_view value) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      out.back() += value[++i];
    } else if (c == ':') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

namespace {

struct Parsed {
  unsigned long flags = 0;
  std::string data;
};

Parsed ParseOptions(const std::vector<std::string>& options) {
  Parsed p;
  for (const auto& o : options) {
    if (o == "ro") {
      p.flags |= MS_RDONLY;
    } else if (o == "rw") {
      p.flags &= ~static_cast<unsigned long>(MS_RDONLY);
    } else if (o == "bind") {
      p.flags |= MS_BIND;
    } else if (o == "rbind") {
      p.flags |= MS_BIND | MS_REC;
    } else {
      if (!p.data.empty()) p.data += ',';
      p.data += o;
    }
  }
  return p;
}

// The longest common leading directory of the cleaned paths; "." when they share none (relative
// paths, or absolute and relative ones mixed).
std::string CommonDir(const std::vector<std::string>& paths) {
  std::string common = CleanPath(paths.front());
  for (const auto& raw : paths) {
    std::string p = CleanPath(raw);
    while (!(p == common || (p.size() > common.size() && p.compare(0, common.size(), common) == 0 &&
                             (common == "/" || p[common.size()] == '/')))) {
      auto slash = common.rfind('/');
      if (common == "/" || slash == std::string::npos) return ".";
      common = slash == 0 ? "/" : common.substr(0, slash);
    }
  }
  return common;
}

std::string RelativeTo(const std::string& dir, const std::string& path) {
  std::string p = CleanPath(path);
  if (p == dir) return ".";
  if (dir == ".") return p;
  return p.substr(dir == "/" ? 1 : dir.size() + 1);
}

// Rewrites lowerdir/upperdir/workdir to paths relative to their common directory.
std::string RelativeOverlayData(const std::vector<std::string>& options, unsigned long* flags,
                                std::string* dir) {
  std::vector<std::string> paths;
  for (const auto& o : options) {
    for (const char* key : {"lowerdir=", "upperdir=", "workdir="}) {
      if (o.rfind(key, 0) == 0) {
        for (auto& p : SplitOverlayDirs(o.substr(std::string(key).size()))) paths.push_back(p);
      }
    }
  }
  *dir = paths.empty() ? "." : CommonDir(paths);
  std::vector<std::string> rewritten;
  for (const auto& o : options) {
    std::string out = o;
    for (const char* key : {"lowerdir=", "upperdir=", "workdir="}) {
      if (o.rfind(key, 0) != 0) continue;
      out = key;
      bool first = true;
      for (auto& p : SplitOverlayDirs(o.substr(std::string(key).size()))) {
        if (!first) out += ':';
        first = false;
        out += EscapeOverlayDir(RelativeTo(*dir, p));
      }
    }
    rewritten.push_back(out);
  }
  Parsed p = ParseOptions(rewritten);
  *flags = p.flags;
  return p.data;
}

errors::Error MountOverlay(const Mount& m, const std::string& target) {
  unsigned long flags = 0;
  std::string dir;
  std::string data = RelativeOverlayData(m.Options, &flags, &dir);
  std::error_code ec;
  std::string abs_target = std::filesystem::absolute(target, ec).string();
  if (ec) return errors::Errno(ec.value());
  if (data.size() >= static_cast<size_t>(sysconf(_SC_PAGESIZE))) return errors::Errno(E2BIG);
  // The helper only makes system calls between fork and _exit.
  pid_t pid = fork();
  if (pid < 0) return errors::Errno(errno);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(errno);
    if (mount(m.Source.c_str(), abs_target.c_str(), m.Type.c_str(), flags, data.c_str()) != 0) _exit(errno);
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Errno(errno);
  }
  if (!WIFEXITED(status)) return errors::Errno(EINTR);
  if (int code = WEXITSTATUS(status)) return errors::Errno(code);
  return {};
}

errors::Error MountOne(const Mount& m, const std::string& target) {
  if (m.Type == "overlay") return MountOverlay(m, target);
  Parsed p = ParseOptions(m.Options);
  const char* type = m.Type == "bind" ? nullptr : m.Type.c_str();
  unsigned long first = p.flags;
  if (p.flags & MS_BIND) first &= ~static_cast<unsigned long>(MS_RDONLY);
  if (mount(m.Source.c_str(), target.c_str(), type, first, p.data.empty() ? nullptr : p.data.c_str()) != 0) {
    return errors::Errno(errno);
  }
  if ((p.flags & MS_BIND) && (p.flags & MS_RDONLY)) {
    if (mount("", target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      int e = errno;
      umount2(target.c_str(), MNT_DETACH);
      return errors::Errno(e);
    }
  }
  return {};
}

}  // namespace

errors::Error MountAll(const std::vector<Mount>& mounts, const std::string& target) {
  for (const auto& m : mounts) {
    if (auto err = MountOne(m, target)) {
      return errors::Errorf("failed to mount %s on %s: %w", m.Type, target, err);
    }
  }
  return {};
}

errors::Error Unmount(const std::string& target) {
  for (int attempt = 0;; ++attempt) {
    if (umount2(target.c_str(), 0) == 0) return {};
    int e = errno;
    if (e != EBUSY || attempt >= 50) return errors::Errorf("failed to unmount %s: %w", target, errors::Errno(e));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6) return 0;
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 1 << 22) return 0;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

errors::Error WithTempMount(const std::vector<Mount>& mounts, const std::string& parent,
                            const std::function<errors::Error(const std::string& root)>& fn) {
  // The owner's pid in the name tells a later cleaner whether the directory is still in use.
  std::string dir = JoinPath(TempBase(parent), strfmt::Format("%s%d-XXXXXX", kTempMountPrefix, getpid()));
  {
    std::lock_guard<std::mutex> l(tempMountsMu);
    if (!mkdtemp(dir.data())) return errors::Errorf("failed to create temp dir: %w", errors::Errno(errno));
    tempMountsInUse.insert(dir);
  }
  struct Release {
    const std::string& dir;
    ~Release() {
      std::lock_guard<std::mutex> l(tempMountsMu);
      tempMountsInUse.erase(dir);
    }
  } release{dir};
  if (auto err = MountAll(mounts, dir)) {
    rmdir(dir.c_str());
    return errors::Errorf("failed to mount %s: %w", dir, err);
  }
  errors::Error result = fn(dir);
  if (result) result = errors::Errorf("mount callback failed on %s: %w", dir, result);
  if (auto err = Unmount(dir)) return result ? result : err;  // the directory stays: something is still mounted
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
      std::string path = JoinPath(base, e->d_name);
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
    for (int i = 0; i < 16 && umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0; ++i) {
    }
    if (rmdir(path.c_str()) != 0 && errno != ENOENT && !first) {
      first = errors::Errorf("failed to remove %s: %w", path, errors::Errno(errno));
    }
  }
  return first;
}

}  // namespace snapshot
