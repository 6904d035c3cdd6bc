/*
 * Turns mount records into mount(2) calls at one target and takes the result down again with
 * umount2. MountAll passes each record to MountOne, which sends overlay records through
 * MountOverlay and mounts the others directly; both paths get their flag bits and data text from
 * ParseOptions. Overlay directories are unescaped, cleaned, cut down to paths below their common
 * directory and escaped again, and the mounting thread must enter that directory before it mounts.
 */
#include "pkg/mounts/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "pkg/errors/errorf.h"
#include "pkg/pathclean/pathclean.h"
#include "pkg/task/task.h"

namespace mounts {

void StrfmtFormat(std::string& out, const strfmt::Spec& spec, const Mount& m) {
  out += spec.plus ? strfmt::Format("{Type:%s Source:%s Options:%v}", m.Type, m.Source, m.Options)
                   : strfmt::Format("{%s %s %v}", m.Type, m.Source, m.Options);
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
  // Starting with one empty entry keeps back() valid, and makes an empty value give one empty
  // directory, not an empty list.
  std::vector<std::string> out(1);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // The escaped character is taken literally and skipped, so an escaped ':' does not split. A
    // lone backslash at the very end has nothing to escape and is kept as it is.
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

// Options apply from left to right, so the later of "ro" and "rw" wins. Whatever is not a known
// flag goes unchanged into the comma-joined data.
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
  // Needs at least one path; the caller handles the empty list itself.
  std::string common = pathclean::Clean(paths.front());
  for (const auto& raw : paths) {
    std::string p = pathclean::Clean(raw);
    // The character after the prefix must be a slash, so "/x/l1" does not count as a parent of
    // "/x/l10"; common is then cut to "/x", which fits. The root is an exception because its
    // prefix already ends in the slash.
    while (!(p == common || (p.size() > common.size() && p.compare(0, common.size(), common) == 0 &&
                             (common == "/" || p[common.size()] == '/')))) {
      auto slash = common.rfind('/');
      // Nothing is left to cut off here, so returning is what ends the loop.
      if (common == "/" || slash == std::string::npos) return ".";
      common = slash == 0 ? "/" : common.substr(0, slash);
    }
  }
  return common;
}

// Expects dir to come from CommonDir over a list that includes path. Both are cleaned the same
// way, so lengths line up: "/x" and "/x/l2" drop three characters and give "l2".
std::string RelativeTo(const std::string& dir, const std::string& path) {
  std::string p = pathclean::Clean(path);
  if (p == dir) return ".";
  if (dir == ".") return p;
  return p.substr(dir == "/" ? 1 : dir.size() + 1);
}

// Rewrites lowerdir/upperdir/workdir to paths relative to their common directory.
std::string RelativeOverlayData(const std::vector<std::string>& options, unsigned long* flags, std::string* dir) {
  // All directories of the three options are gathered before any is rewritten, since the last one
  // can still shorten the common directory.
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
        // Escaping comes last, because the prefix is measured on plain text while the kernel
        // parses the result.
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
  // Resolved before the thread changes directory; a relative target would otherwise be looked up
  // below dir.
  std::string abs_target = std::filesystem::absolute(target, ec).string();
  if (ec) return errors::Errno(ec.value());
  // A length equal to the page size is refused too, as the terminating null needs a byte: a
  // 4096-byte page takes at most 4095 characters.
  if (data.size() >= static_cast<size_t>(sysconf(_SC_PAGESIZE))) return errors::Errno(E2BIG);
  // The mount runs on a thread of its own with a working directory of its own (unshare(CLONE_FS)),
  // so the relative paths resolve in dir while the process's directory stays where it is. No
  // process is made: a copy of the descriptor table would hold other requests' files open inside
  // their mounts, and their unmounts would fail as busy.
  const char* failed = nullptr;  // the call that failed
  int code = 0;
  auto [t, err] = task::Start([&] {
    if (unshare(CLONE_FS) != 0) {
      failed = "unshare";
    } else if (chdir(dir.c_str()) != 0) {
      failed = "chdir";
    } else if (mount(m.Source.c_str(), abs_target.c_str(), m.Type.c_str(), flags, data.c_str()) != 0) {
      failed = "mount";
    }
    // errno belongs to each thread, so it is copied out before this one ends.
    if (failed) code = errno;
  });
  if (err) return err;
  // The thread writes to this function's locals by reference, so they may be read, or go out of
  // scope, only after the join.
  t.join();
  if (!failed) return {};
  if (failed == std::string_view("chdir")) return errors::Errorf("chdir %s: %w", dir, errors::Errno(code));
  return errors::Errorf("%s: %w", failed, errors::Errno(code));
}

errors::Error MountOne(const Mount& m, const std::string& target) {
  if (m.Type == "overlay") return MountOverlay(m, target);
  Parsed p = ParseOptions(m.Options);
  const char* type = m.Type == "bind" ? nullptr : m.Type.c_str();
  unsigned long first = p.flags;
  // The kernel ignores the read-only flag when it creates a bind mount, so the flag is held back
  // here and applied by the remount below.
  if (p.flags & MS_BIND) first &= ~static_cast<unsigned long>(MS_RDONLY);
  if (mount(m.Source.c_str(), target.c_str(), type, first, p.data.empty() ? nullptr : p.data.c_str()) != 0) {
    return errors::Errno(errno);
  }
  if ((p.flags & MS_BIND) && (p.flags & MS_RDONLY)) {
    if (mount("", target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      // Saved first because umount2 may overwrite errno. The detach then removes the bind, so a
      // failed remount does not leave a writable mount behind.
      int e = errno;
      umount2(target.c_str(), MNT_DETACH);
      return errors::Errno(e);
    }
  }
  return {};
}

}  // namespace

// Stops at the first record that fails and leaves earlier ones mounted; an empty list succeeds.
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
    // Only EBUSY is retried; other errors, such as EINVAL for a target that is no mount point,
    // return at once. Attempts 0 to 50 make 51 calls with 50 sleeps of 10 ms between them, so a
    // busy target costs about half a second.
    if (e != EBUSY || attempt >= 50) return errors::Errorf("failed to unmount %s: %w", target, errors::Errno(e));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mounts
