#include "pkg/image/applier/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <tuple>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"
#include "pkg/fd/openat2.h"
#include "pkg/image/applier/internal/pathtable.h"
#include "pkg/strfmt/strfmt.h"

namespace applier {

const errors::Error ErrInvalidEntry = errors::New("invalid tar entry");

namespace {

constexpr size_t kReadBuf = 256 * 1024;
const std::string kWhiteoutPrefix = ".wh.";
const std::string kOpaque = ".wh..wh..opq";

using fd::Fd;

errors::Error SysErr(std::string_view what, const std::string& path, int e) {
  return errors::Errorf("%s %s: %w", what, path, errors::Errno(e));
}

// The entry's path relative to the root ("a/b"); empty for the root itself. Absolute names,
// empty names and ".." components are refused.
errors::Result<std::string> CleanName(const char* raw) {
  if (!raw || !*raw) return {"", errors::Errorf("empty name: %w", ErrInvalidEntry)};
  std::string_view name(raw);
  if (name[0] == '/') return {"", errors::Errorf("absolute name %q: %w", std::string(name), ErrInvalidEntry)};
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return {"", errors::Errorf("name %q leaves the root: %w", std::string(name), ErrInvalidEntry)};
    if (!out.empty()) out += '/';
    out += part;
  }
  return {out, {}};
}

std::pair<std::string, std::string> SplitDir(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string Join(const std::string& dir, const std::string& base) { return dir.empty() ? base : dir + "/" + base; }

// Writing through an overlay mount leaves one cached overlay entry per name, and the unmount
// tears each of them down again (tens of milliseconds per ten thousand entries). Below a
// directory that this layer makes new, the overlay shows exactly what its upper directory holds,
// so entries there are made in the upper directory itself: the same layer, without the cost. The
// overlay must then never look below such a directory while entries are still made there
// directly (it would keep stale entries): a directory removed or emptied through the overlay
// takes the new directories in it out of the direct writing, and a symbolic link on the way or a
// hard link between the two sides ends it for the rest of the layer.
class Unpacker {
 public:
  // upper: the overlay's upper directory (O_PATH), or -1 when root is no overlay; mount: root's
  // path as the kernel reports it.
  Unpacker(int root, int upper, std::string mount) : root_(root), upper_(upper), mount_(std::move(mount)) {}

  errors::Error Entry(archive* a, archive_entry* e);
  errors::Error FinishDirs();

 private:
  struct DirTimes {
    PathTable::Id dir;
    struct timespec ts[2];
  };

  // The directory rel resolved inside the root (O_PATH); *upper tells whether it was opened in
  // the upper directory.
  std::pair<Fd, int> OpenDir(const std::string& rel, bool* upper = nullptr) {
    if (upper) *upper = false;
    // Close-on-exec like every descriptor here: a program that another request starts meanwhile
    // would otherwise hold the temporary mount busy for as long as it runs.
    if (rel.empty()) {
      int fd = fcntl(root_, F_DUPFD_CLOEXEC, 0);
      return {Fd(fd), fd < 0 ? errno : 0};
    }
    if (auto [fresh, rest] = FreshAncestor(rel); fresh) {
      // No link is followed here: only the overlay knows where one leads.
      std::string path = *fresh;
      path += rest;
      int fd = fd::OpenAt2(upper_, path, O_PATH | O_DIRECTORY, RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV);
      if (fd >= 0 || errno != ELOOP) {
        if (upper) *upper = fd >= 0;
        return {Fd(fd), fd < 0 ? errno : 0};
      }
      StopDirect();
    }
    int fd = fd::OpenAt2(root_, rel, O_PATH | O_DIRECTORY, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
    return {Fd(fd), fd < 0 ? errno : 0};
  }

  // The upper path of the outermost new directory that holds rel (or is rel), and the rest of rel
  // after it ("/x/y"); no path when there is none.
  std::pair<const std::string*, std::string_view> FreshAncestor(std::string_view rel) const {
    if (fresh_.empty()) return {nullptr, {}};
    PathTable::Id id = PathTable::kRoot;
    size_t pos = 0;
    while (pos <= rel.size()) {
      size_t slash = std::min(rel.find('/', pos), rel.size());
      id = paths_.Child(id, rel.substr(pos, slash - pos));
      if (id == PathTable::kNone) break;
      if (auto it = fresh_.find(id); it != fresh_.end()) return {&it->second, rel.substr(slash)};
      pos = slash + 1;
    }
    return {nullptr, {}};
  }

  // Notes the directory rel, just made new through the overlay in parent, as written directly.
  void MadeNewDir(int parent, const std::string& base, const std::string& rel) {
    char buf[PATH_MAX];
    ssize_t n = readlink(strfmt::Format("/proc/self/fd/%d", parent).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return;
    std::string_view where(buf, static_cast<size_t>(n));
    if (where.substr(0, mount_.size()) != mount_) return;
    where.remove_prefix(mount_.size());
    if (!where.empty() && where[0] != '/') return;
    std::string path = std::string(where) + "/" + base;
    Fd check(fd::OpenAt2(upper_, path, O_PATH | O_DIRECTORY, RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV));
    if (check.ok()) fresh_.emplace(paths_.Add(rel), std::move(path));
  }

  // From here on, this layer is written through the overlay only.
  void StopDirect() {
    if (upper_ < 0) return;
    upper_ = -1;
    fresh_.clear();
    ++removals_;
    open_.clear();
  }

  // Like OpenDir, creating missing directories (0755) on the way.
  std::pair<Fd, int> EnsureDir(const std::string& rel, bool* upper) {
    auto [fd, e] = OpenDir(rel, upper);
    if (e != ENOENT) return {std::move(fd), e};
    auto [dir, base] = SplitDir(rel);
    auto [parent, pe] = EnsureDir(dir, upper);
    if (pe) return {Fd(), pe};
    if (mkdirat(parent.get(), base.c_str(), 0755) != 0 && errno != EEXIST) return {Fd(), errno};
    return OpenDir(rel, upper);
  }

  // The parent directory of the next entries: taken from the cache of recently used ones (the
  // tar lists a directory's entries together) or resolved anew. Given back with Keep.
  std::pair<Fd, int> TakeDir(const std::string& rel, bool* upper) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->rel == rel) {
        Fd fd = std::move(it->fd);
        *upper = it->upper;
        open_.erase(it);
        return {std::move(fd), 0};
      }
    }
    return EnsureDir(rel, upper);
  }
  // Caches a directory taken with TakeDir, unless something was removed since (a removal may
  // change what the path resolves to).
  void KeepDir(std::string rel, Fd fd, bool upper, unsigned removals) {
    if (removals != removals_) return;
    if (open_.size() == kOpenDirs) open_.pop_back();
    open_.insert(open_.begin(), OpenDirEntry{std::move(rel), std::move(fd), upper});
  }
  void Removing() {
    ++removals_;
    open_.clear();
  }
  // Before the directory rel is removed or emptied through the overlay, which then looks at
  // what it holds: the new directories in it are written through the overlay from here on.
  void RemovingDirThroughOverlay(const std::string& rel) {
    if (in_upper_) return;
    for (auto it = fresh_.begin(); it != fresh_.end();) {
      std::string p = paths_.Path(it->first);
      bool below = rel.empty() || (p.compare(0, rel.size(), rel) == 0 && (p.size() == rel.size() || p[rel.size()] == '/'));
      it = below ? fresh_.erase(it) : std::next(it);
    }
  }

  errors::Error RemoveAt(int dirfd, const std::string& name, const std::string& rel);
  // Removes what the directory holds, except the entries of this layer marked below `keep`
  // (kNone: everything goes).
  errors::Error RemoveChildren(int dirfd, const std::string& rel, PathTable::Id keep);
  // Removes what holds the entry's name, unless both it and the entry are directories.
  errors::Error Replace(int parent, const std::string& base, const std::string& rel, mode_t type);
  errors::Error Create(archive* a, archive_entry* e, int parent, const std::string& base, const std::string& rel,
                       mode_t type);
  errors::Error Whiteout(int parent, const std::string& dir, const std::string& base);
  errors::Error EntryIn(archive* a, archive_entry* e, Fd& parent, const std::string& dir, const std::string& base,
                        const std::string& rel);
  errors::Error WriteFile(archive* a, archive_entry* e, int parent, const std::string& base, const std::string& rel);
  // Owner, attributes, mode and times: through fd where the entry is open (a regular file), else
  // by name in parent.
  errors::Error Metadata(archive_entry* e, int fd, int parent, const std::string& base, const std::string& rel,
                         mode_t type);

  struct OpenDirEntry {
    std::string rel;
    Fd fd;
    bool upper;
  };
  static constexpr size_t kOpenDirs = 8;
  int root_;
  int upper_;  // -1: everything goes through the overlay
  std::string mount_;
  std::unordered_map<PathTable::Id, std::string> fresh_;  // outermost new directories: their upper paths
  bool in_upper_ = false;  // the current entry's directory is opened in the upper directory
  bool made_dir_ = false;  // Create made a directory where the name was free
  std::vector<OpenDirEntry> open_;
  unsigned removals_ = 0;
  PathTable paths_;  // every entry made by this layer is noted
  std::deque<DirTimes> dirs_;  // grows without copies: a vector's outgrown blocks would stay resident
};

errors::Error Unpacker::RemoveChildren(int dirfd, const std::string& rel, PathTable::Id keep) {
  RemovingDirThroughOverlay(rel);
  Removing();
  Fd fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return SysErr("failed to open", rel, errno);
  DIR* d = fdopendir(fd.get());
  if (!d) return SysErr("failed to open", rel, errno);
  fd.Release();  // the directory stream owns it now
  std::vector<std::string> names;
  std::vector<std::pair<std::string, PathTable::Id>> kept;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    if (keep != PathTable::kNone && paths_.WasMade(keep, n)) {
      // Recursed into with what this layer made below it, if anything (kNone: nothing).
      PathTable::Id c = paths_.Child(keep, n);
      kept.emplace_back(std::move(n), c);
    } else {
      names.push_back(std::move(n));
    }
  }
  errors::Error result;
  for (const auto& n : names) {
    if ((result = RemoveAt(::dirfd(d), n, Join(rel, n)))) break;
  }
  // A directory of this layer may have been merged over a lower one before the opaque marker
  // came: what the lower one holds below it goes too.
  for (size_t i = 0; !result && i < kept.size(); ++i) {
    const std::string& name = kept[i].first;
    struct stat st;
    if (fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    Fd child(openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.ok()) {
      result = SysErr("failed to open", Join(rel, name), errno);
      break;
    }
    result = RemoveChildren(child.get(), Join(rel, name), kept[i].second);
  }
  closedir(d);
  return result;
}

errors::Error Unpacker::RemoveAt(int dirfd, const std::string& name, const std::string& rel) {
  Removing();
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? errors::Error() : SysErr("failed to stat", rel, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    RemovingDirThroughOverlay(rel);
    Fd child(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.ok()) return SysErr("failed to open", rel, errno);
    if (auto err = RemoveChildren(child.get(), rel, PathTable::kNone)) return err;
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return SysErr("failed to remove", rel, errno);
    return {};
  }
  if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return SysErr("failed to remove", rel, errno);
  return {};
}

errors::Error Unpacker::Whiteout(int parent, const std::string& dir, const std::string& base) {
  if (base == kOpaque) {
    // Everything that lower layers hold in this directory goes; this layer's entries stay.
    return RemoveChildren(parent, dir, paths_.Find(dir));
  }
  if (base.rfind(kWhiteoutPrefix + kWhiteoutPrefix, 0) == 0) return {};  // other metadata entries
  std::string name = base.substr(kWhiteoutPrefix.size());
  if (name.empty() || name == "." || name == "..") {
    return errors::Errorf("whiteout %q: %w", Join(dir, base), ErrInvalidEntry);
  }
  return RemoveAt(parent, name, Join(dir, name));
}

errors::Error Unpacker::WriteFile(archive* a, archive_entry* e, int parent, const std::string& base,
                                  const std::string& rel) {
  // Made with its permission bits (the special ones come with the mode, after the owner), so
  // that the mode needs no change in the common case.
  const mode_t perm = archive_entry_perm(e) & 0777;
  Fd fd(openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd.ok() && errno == EEXIST) {
    if (auto err = Replace(parent, base, rel, S_IFREG)) return err;
    fd = Fd(openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  }
  if (!fd.ok()) return SysErr("failed to create", rel, errno);
  const void* block;
  size_t size;
  la_int64_t offset;
  la_int64_t end = 0;
  while (true) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return errors::New(strfmt::Format("failed to read %s: %s", rel, archive_error_string(a)));
    }
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      ssize_t w = pwrite(fd.get(), p, size, offset);
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysErr("failed to write", rel, errno);
      }
      p += w;
      size -= static_cast<size_t>(w);
      offset += w;
    }
    end = std::max<la_int64_t>(end, offset);
  }
  la_int64_t want = archive_entry_size(e);
  if (want > end && ftruncate(fd.get(), want) != 0) return SysErr("failed to truncate", rel, errno);
  return Metadata(e, fd.get(), parent, base, rel, S_IFREG);
}

errors::Error Unpacker::Metadata(archive_entry* e, int fd, int parent, const std::string& base, const std::string& rel,
                                 mode_t type) {
  const char* b = base.c_str();
  const auto uid = static_cast<uid_t>(archive_entry_uid(e));
  const auto gid = static_cast<gid_t>(archive_entry_gid(e));
  const mode_t mode = archive_entry_perm(e) & 07777;
  // A file just made may already have its owner and mode: each change costs more than a look.
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) return SysErr("failed to stat", rel, errno);
  bool chmod = type != S_IFLNK;
  if (fd < 0 || st.st_uid != uid || st.st_gid != gid) {
    const int rc = fd >= 0 ? fchown(fd, uid, gid) : fchownat(parent, b, uid, gid, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return SysErr("failed to chown", rel, errno);
  } else {
    chmod = (st.st_mode & 07777) != mode;
  }
  archive_entry_xattr_reset(e);
  const char* name;
  const void* value;
  size_t size;
  if (archive_entry_xattr_count(e) > 0) {
    std::string proc = fd >= 0 ? "" : strfmt::Format("/proc/self/fd/%d/%s", parent, base);
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
      // The overlay file system's own attributes are never taken from a layer.
      if (std::strncmp(name, "trusted.overlay.", 16) == 0) continue;
      if ((fd >= 0 ? fsetxattr(fd, name, value, size, 0) : lsetxattr(proc.c_str(), name, value, size, 0)) != 0) {
        if (type == S_IFLNK && (errno == EPERM || errno == ENOTSUP)) continue;
        return SysErr(strfmt::Format("failed to set xattr %s on", name), rel, errno);
      }
      chmod = type != S_IFLNK;  // an access list may have changed the mode
    }
  }
  if (chmod && (fd >= 0 ? fchmod(fd, mode) : fchmodat(parent, b, mode, 0)) != 0) {
    return SysErr("failed to chmod", rel, errno);
  }
  struct timespec ts[2];
  ts[1] = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
  ts[0] = archive_entry_atime_is_set(e) ? timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)} : ts[1];
  if (type == S_IFDIR) {
    dirs_.push_back(DirTimes{paths_.Add(rel), {ts[0], ts[1]}});
    return {};
  }
  if ((fd >= 0 ? futimens(fd, ts) : utimensat(parent, b, ts, AT_SYMLINK_NOFOLLOW)) != 0) {
    return SysErr("failed to set times of", rel, errno);
  }
  return {};
}

errors::Error Unpacker::Replace(int parent, const std::string& base, const std::string& rel, mode_t type) {
  struct stat st;
  if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!(S_ISDIR(st.st_mode) && type == S_IFDIR)) return RemoveAt(parent, base, rel);
  } else if (errno != ENOENT) {
    return SysErr("failed to stat", rel, errno);
  }
  return {};
}

// Creates the entry's node. The name is tried first, and what holds it is replaced only when it
// is taken: most names are new.
errors::Error Unpacker::Create(archive* a, archive_entry* e, int pfd, const std::string& base, const std::string& rel,
                               mode_t type) {
  const char* b = base.c_str();
  made_dir_ = false;
  auto make = [&](std::string_view what, auto mk) -> errors::Error {
    if (mk() == 0) {
      made_dir_ = type == S_IFDIR;
      return {};
    }
    if (errno != EEXIST) return SysErr(what, rel, errno);
    // An existing directory stays for a directory entry; anything else goes first.
    struct stat st;
    if (type == S_IFDIR && fstatat(pfd, b, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
    if (auto err = Replace(pfd, base, rel, type)) return err;
    if (mk() != 0) return SysErr(what, rel, errno);
    return {};
  };
  errors::Error err;
  switch (type) {
    case S_IFDIR:
      err = make("failed to mkdir", [&] { return mkdirat(pfd, b, 0700); });
      break;
    case S_IFREG:
      return WriteFile(a, e, pfd, base, rel);
    case S_IFLNK: {
      const char* target = archive_entry_symlink(e);
      err = make("failed to symlink", [&] { return symlinkat(target ? target : "", pfd, b); });
      break;
    }
    default: {  // S_IFCHR, S_IFBLK, S_IFIFO
      dev_t dev = makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e));
      err = make("failed to mknod", [&] { return mknodat(pfd, b, type | 0600, type == S_IFIFO ? 0 : dev); });
      break;
    }
  }
  if (err) return err;
  return Metadata(e, -1, pfd, base, rel, type);
}

errors::Error Unpacker::Entry(archive* a, archive_entry* e) {
  auto [rel, nerr] = CleanName(archive_entry_pathname(e));
  if (nerr) return nerr;
  if (rel.empty()) return {};  // the root itself: its attributes belong to the snapshot
  auto [dir, base] = SplitDir(rel);
  bool upper = false;
  auto [parent, perr] = TakeDir(dir, &upper);
  const unsigned removals = removals_;
  if (perr) return SysErr("failed to open parent of", rel, perr);
  in_upper_ = upper;
  errors::Error err = EntryIn(a, e, parent, dir, base, rel);
  KeepDir(std::move(dir), std::move(parent), upper, removals);
  return err;
}

errors::Error Unpacker::EntryIn(archive* a, archive_entry* e, Fd& parent, const std::string& dir,
                                const std::string& base, const std::string& rel) {
  int pfd = parent.get();
  if (base.rfind(kWhiteoutPrefix, 0) == 0) return Whiteout(pfd, dir, base);

  const char* hardlink = archive_entry_hardlink(e);
  mode_t type = hardlink ? 0 : archive_entry_filetype(e);

  if (hardlink) {
    auto [target, terr] = CleanName(hardlink);
    if (terr) return errors::Errorf("hard link %s: %w", rel, terr);
    if (target.empty()) return errors::Errorf("hard link %s to the root: %w", rel, ErrInvalidEntry);
    auto [tdir, tbase] = SplitDir(target);
    bool tupper = false;
    auto [tparent, te] = OpenDir(tdir, &tupper);
    if (te) return SysErr("failed to open parent of link target", target, te);
    if (tupper != in_upper_) {
      // A link between the upper directory and the overlay: both through the overlay.
      StopDirect();
      if (tupper) {
        auto again = OpenDir(tdir);
        tparent = std::move(again.first);
        te = again.second;
        if (te) return SysErr("failed to open parent of link target", target, te);
      } else {
        auto [p, pe] = OpenDir(dir);
        if (pe) return SysErr("failed to open parent of", rel, pe);
        parent = std::move(p);
        pfd = parent.get();
        in_upper_ = false;
      }
    }
    if (linkat(tparent.get(), tbase.c_str(), pfd, base.c_str(), 0) != 0) {
      if (errno != EEXIST) return SysErr("failed to link", rel, errno);
      if (auto err = Replace(pfd, base, rel, 0)) return err;
      if (linkat(tparent.get(), tbase.c_str(), pfd, base.c_str(), 0) != 0) return SysErr("failed to link", rel, errno);
    }
    paths_.Made(rel, false);
    return {};
  }

  switch (type) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFLNK:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
      break;
    default:
      // Sockets and unknown kinds are not unpacked, but what held their name goes.
      return Replace(pfd, base, rel, type);
  }
  if (auto err = Create(a, e, pfd, base, rel, type)) return err;
  paths_.Made(rel, type == S_IFDIR);
  if (made_dir_ && !in_upper_ && upper_ >= 0) MadeNewDir(pfd, base, rel);
  return {};
}

// Directory times last: creating their entries changed them.
errors::Error Unpacker::FinishDirs() {
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    const std::string rel = paths_.Path(it->dir);
    auto [dir, base] = SplitDir(rel);
    auto [parent, e] = OpenDir(dir);
    if (e == ENOENT) continue;
    if (e) return SysErr("failed to open parent of", rel, e);
    if (utimensat(parent.get(), base.c_str(), it->ts, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      return SysErr("failed to set times of", rel, errno);
    }
  }
  return {};
}

struct Source {
  BlockReader* r;
  errors::Error err;
};

la_ssize_t ReadCallback(archive* a, void* ctx, const void** out) {
  auto* s = static_cast<Source*>(ctx);
  auto [block, err] = s->r->Next();
  if (err) {
    s->err = err;
    archive_set_error(a, EIO, "%s", err.Text().c_str());
    return -1;
  }
  *out = block.data();
  return static_cast<la_ssize_t>(block.size());
}

}  // namespace

errors::Error Unpack(Reader& tar, const std::string& root, const std::string& upper) {
  ReaderBlocks blocks(tar, kReadBuf);
  return Unpack(blocks, root, upper);
}

errors::Error Unpack(BlockReader& tar, const std::string& root, const std::string& upper) {
  Fd rootfd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.ok()) return SysErr("failed to open", root, errno);
  // Without the upper directory or the root's own path everything goes through the overlay.
  Fd upperfd(upper.empty() ? -1 : open(upper.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string mount;
  if (upperfd.ok()) {
    char buf[PATH_MAX];
    ssize_t n = readlink(strfmt::Format("/proc/self/fd/%d", rootfd.get()).c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
      mount.assign(buf, static_cast<size_t>(n));
      if (mount == "/") mount.clear();
    } else {
      upperfd.Reset();
    }
  }
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  Source src{&tar, {}};
  if (archive_read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    if (src.err) return src.err;
    return errors::New(strfmt::Format("failed to read tar: %s", archive_error_string(a.get())));
  }
  Unpacker u(rootfd.get(), upperfd.get(), std::move(mount));
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (src.err) return src.err;
      return errors::New(strfmt::Format("failed to read tar: %s", archive_error_string(a.get())));
    }
    if (auto err = u.Entry(a.get(), e)) return src.err ? src.err : err;
  }
  return u.FinishDirs();
}

}  // namespace applier
