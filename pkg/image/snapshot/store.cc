/*
 * Keeps layered snapshots as rows of a SQLite database, with the files of each in a directory
 * named by the row's id. An operation on the records calls Begin, which on first use takes the
 * file lock and opens the database, and then holds a Txn that rolls back on early returns; those
 * that change records end with Txn::Commit. Get and MountsOf work inside their caller's
 * transaction. Parents are linked by name but directories are found by id, so a commit renames a
 * row without moving files. Lock and database stay open between operations, until Close.
 */
#include "pkg/image/snapshot/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

#include "pkg/errors/errorf.h"
#include "pkg/image/snapshot/paths.h"
#include "pkg/mounts/mounts.h"
#include "pkg/pathclean/pathclean.h"
#include "pkg/stream/stream.h"
#include "pkg/strfmt/strfmt.h"

namespace snapshot {

const errors::Error ErrAlreadyExists = errors::New("already exists");
const errors::Error ErrFailedPrecondition = errors::New("failed precondition");

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);

// Creates path and its missing parents. A failure names the operation and the directory that
// failed, as in "mkdir /etc/hostname: not a directory".
errors::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Errorf("mkdir %s: %w", path, errors::Errno(ENOTDIR));
  }
  // For /a/b/c with only /a present this calls itself for /a/b and then for /a, which returns at
  // once; /a/b and /a/b/c are made on the way back.
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made by someone else meanwhile
    return errors::Errorf("mkdir %s: %w", path, errors::Errno(e));
  }
  return {};
}

// True when entries of dir report their type (overlay needs it for whiteouts).
errors::Result<bool> SupportsDType(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {false, errors::Errno(errno)};
  bool ok = true;
  // One entry of unknown type is enough for a no. Open has made "snapshots" in this directory
  // before it asks, so there is a real entry to look at.
  while (struct dirent* de = readdir(d)) {
    if (de->d_type == DT_UNKNOWN) {
      ok = false;
      break;
    }
  }
  closedir(d);
  return {ok, {}};
}

// Overlay mounts inside a user namespace need "userxattr".
bool InUserNamespace() {
  auto [text, err] = stream::ReadFile("/proc/self/uid_map");
  if (err) return false;
  std::istringstream f(text);
  long long inside = -1, outside = -1, count = -1;
  if (!(f >> inside >> outside >> count)) return false;
  // The initial namespace maps the whole id range onto itself, "0 0 4294967295". A map such as "0
  // 100000 65536" gives true. A map that cannot be read or parsed counts as the initial namespace.
  return !(inside == 0 && outside == 0 && count == 4294967295LL);
}

// Without this parameter file the index option is left out of the mount lists. MountsOf asks anew
// for each overlay list, since the file can appear when the module is loaded.
bool OverlayHasIndex() { return access("/sys/module/overlay/parameters/index", F_OK) == 0; }

errors::Error DbError(sqlite3* db, int rc, std::string_view what) {
  if (rc == SQLITE_FULL) return errors::Errorf("%s: %w", what, errors::Errno(ENOSPC));
  // Extended codes carry the primary one in their low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff = 10, which is SQLITE_IOERR. Wrapping the errno lets callers test for the system's
  // reason.
  if (rc == SQLITE_IOERR || (rc & 0xff) == SQLITE_IOERR) {
    int e = db ? sqlite3_system_errno(db) : 0;
    if (e) return errors::Errorf("%s: %w", what, errors::Errno(e));
  }
  return errors::New(strfmt::Format("%s: %s", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A prepared statement that is finalized with its scope. Check ok() before binding or stepping.
// Parameters count from 1, columns from 0. Declared after the Txn, a statement is finalized before
// the Txn's rollback runs.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  Stmt& Bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so s need not live until Step.
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, long long v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  int Step() { return rc_ = sqlite3_step(st_); }
  std::string Text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, sqlite3_column_bytes(st_, col)) : std::string();
  }
  long long Int(int col) { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Rolls back an open transaction unless committed.
class Txn {
 public:
  // Runs no SQL: Begin must have started the transaction already.
  explicit Txn(sqlite3* db) : db_(db) {}
  ~Txn() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  errors::Error Commit() {
    // Set before the outcome is known, because a failed COMMIT is rolled back right here and the
    // destructor must not do it again.
    done_ = true;
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return DbError(db_, rc, "commit transaction");
    }
    return {};
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace

errors::Result<std::unique_ptr<Store>> Store::Open(const std::string& root_in) {
  // Mount lists name the snapshots' directories by the root: a relative root would give paths
  // that mean nothing to whoever mounts them.
  if (!root_in.empty() && root_in[0] != '/') {
    return {nullptr, errors::Errorf("target path %q is not absolute: %w", root_in, errors::Errno(EINVAL))};
  }
  // An empty root fails here, as creating a directory without a name does.
  std::string root = root_in.empty() ? root_in : pathclean::Clean(root_in);
  if (auto err = MkdirAll(root, 0700)) return {nullptr, err};
  if (auto err = MkdirAll(pathclean::Join({root, "snapshots"}), 0700)) return {nullptr, err};
  auto [ok, err] = SupportsDType(root);
  if (err) return {nullptr, err};
  if (!ok) {
    return {nullptr, errors::New(strfmt::Format(
                         "%s does not support d_type. If the backing filesystem is xfs, please reformat with "
                         "ftype=1 to enable d_type support",
                         root))};
  }
  // Neither lock nor database is touched yet, so opening a root that another process holds
  // succeeds, and the wait comes with the first operation.
  std::unique_ptr<Store> s(new Store(root));
  s->userxattr_ = InUserNamespace();
  return {std::move(s), errors::Error()};
}

Store::~Store() { Close().IgnoreError(); }

errors::Error Store::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? errors::Error() : DbError(db_, rc, sql);
}

// Opens the database under the store's lock (first operation) and starts a write transaction.
errors::Error Store::Begin() {
  if (!db_) {
    std::string path = pathclean::Join({root_, "metadata.db"});
    if (!lock_fd_.ok()) {
      fd::Fd lock(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (!lock.ok()) return errors::Errorf("failed to open database file: %w", errors::Errno(errno));
      // Waits without a time limit, trying again after each pause while the lock is held
      // elsewhere. An flock belongs to the open file, so two Stores on one root exclude each other
      // even within one process.
      while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
          int e = errno;
          return errors::Errorf("failed to open database file: %w", errors::Errno(e));
        }
        std::this_thread::sleep_for(kLockRetry);
      }
      lock_fd_ = std::move(lock);
    }
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 5000);
      // The unique name covers keys of active snapshots and views as well as committed names.
      // AUTOINCREMENT does not give the id of a deleted row again, but an insert that was rolled
      // back leaves its id for the next one.
      rc = sqlite3_exec(db_,
                        "CREATE TABLE IF NOT EXISTS snapshots ("
                        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                        " name TEXT NOT NULL UNIQUE,"
                        " parent TEXT NOT NULL,"
                        " kind INTEGER NOT NULL)",
                        nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      // The message is read from the handle, so this comes before Close. SQLite can hand out a
      // handle even when opening fails, and Close frees it.
      auto err = DbError(db_, rc, "sqlite");
      Close().IgnoreError();  // the open failure is the one to report
      return errors::Errorf("failed to open database file: %w", err);
    }
  }
  // IMMEDIATE takes the write lock at the start, so an operation that first reads and then writes
  // cannot fail halfway on getting it.
  return Exec("BEGIN IMMEDIATE");
}

errors::Error Store::Close() {
  errors::Error result;
  if (db_) {
    // The database is closed before the lock goes, so that the next holder does not start while
    // this handle is open. A later Begin takes the lock and opens the database again.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) result = errors::New(strfmt::Format("close database: %s", sqlite3_errstr(rc)));
    db_ = nullptr;
  }
  lock_fd_.Reset();  // releases the lock
  return result;
}

std::string Store::SnapshotDir(long long id) const {
  return pathclean::Join({root_, strfmt::Format("snapshots/%d", id)});
}
std::string Store::FsDir(long long id) const { return pathclean::Join({SnapshotDir(id), "fs"}); }

// Needs the open database, so call it after Begin. A missing name is reported as ErrNotFound,
// which lets Create and Commit tell a free name from a failing database.
errors::Result<Store::Record> Store::Get(const std::string& name) {
  Stmt st(db_, "SELECT id, name, parent, kind FROM snapshots WHERE name = ?");
  if (!st.ok()) return {{}, DbError(db_, st.rc(), "query snapshot")};
  st.Bind(1, name);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return {{}, errors::Errorf("snapshot %s does not exist: %w", name, ErrNotFound)};
  if (rc != SQLITE_ROW) return {{}, DbError(db_, rc, "query snapshot")};
  Record r{st.Int(0), st.Text(1), st.Text(2), static_cast<Kind>(st.Int(3))};
  return {r, {}};
}

errors::Result<Info> Store::Stat(const std::string& name) {
  if (auto err = Begin()) return {{}, err};
  // Nothing is written here, so the rollback in the destructor just ends the transaction; Mounts
  // and List rely on the same.
  Txn txn(db_);
  auto [r, err] = Get(name);
  if (err) return {{}, err};
  return {Info{r.name, r.parent, r.kind}, {}};
}

// Works the mount list out from the parent links. Without a parent, r's own directory is
// bind-mounted, read-only for a view. A view on a single layer binds that layer directly. The
// other cases need an overlay: for a chain c3, c2, c1 with ids 3, 2, 1, lower becomes 3/fs, 2/fs,
// 1/fs, in the order overlay expects, leftmost on top.
errors::Result<std::vector<mounts::Mount>> Store::MountsOf(const Record& r) {
  // Directories of the committed chain below r, top first.
  std::vector<std::string> lower;
  std::string parent = r.parent;
  while (!parent.empty()) {
    auto [p, err] = Get(parent);
    if (err) return {{}, errors::Errorf("failed to get parent snapshot %s: %w", parent, err)};
    if (p.kind != Kind::Committed) {
      return {{}, errors::Errorf("parent %s is not committed: %w", parent, ErrFailedPrecondition)};
    }
    lower.push_back(FsDir(p.id));
    parent = p.parent;
  }
  std::string joined;
  // Escaped one by one before joining, so that the colons between directories keep their meaning
  // as separators.
  for (const auto& d : lower) joined += (joined.empty() ? "" : ":") + mounts::EscapeOverlayDir(d);
  if (r.kind == Kind::View) {
    if (lower.empty()) return {{mounts::Mount{"bind", FsDir(r.id), {"ro", "rbind"}}}, {}};
    if (lower.size() == 1) return {{mounts::Mount{"bind", lower[0], {"ro", "rbind"}}}, {}};
    // With no upperdir the overlay is read-only. lowerdir stays the first option; the mount test
    // reads it at index 0.
    mounts::Mount m{"overlay", "overlay", {"lowerdir=" + joined}};
    if (OverlayHasIndex()) m.Options.push_back("index=off");
    if (userxattr_) m.Options.push_back("userxattr");
    return {{m}, {}};
  }
  if (lower.empty()) return {{mounts::Mount{"bind", FsDir(r.id), {"rw", "rbind"}}}, {}};
  mounts::Mount m{"overlay", "overlay", {}};
  if (OverlayHasIndex()) m.Options.push_back("index=off");
  if (userxattr_) m.Options.push_back("userxattr");
  // Overlay wants workdir and upperdir on the same filesystem, so both lie in the snapshot's
  // directory. Create makes "work" for just the snapshots that reach this branch.
  m.Options.push_back("workdir=" + mounts::EscapeOverlayDir(pathclean::Join({SnapshotDir(r.id), "work"})));
  m.Options.push_back("upperdir=" + mounts::EscapeOverlayDir(FsDir(r.id)));
  m.Options.push_back("lowerdir=" + joined);
  return {{m}, {}};
}

// The row is inserted first because its id names the directory, and committed last, so that a new
// record becomes lasting only once its directory exists and its mount list could be built. On a
// failure in between, the row is rolled back.
errors::Result<std::vector<mounts::Mount>> Store::Create(const std::string& key, const std::string& parent, Kind kind) {
  if (key.empty()) return {{}, errors::New("snapshot key must not be empty")};
  if (auto err = Begin()) return {{}, err};
  Txn txn(db_);
  {
    auto [existing, err] = Get(key);
    if (!err) return {{}, errors::Errorf("snapshot %s: %w", key, ErrAlreadyExists)};
    if (!errors::Is(err, ErrNotFound)) return {{}, err};
  }
  if (!parent.empty()) {
    auto [p, err] = Get(parent);
    if (err) return {{}, errors::Errorf("failed to get parent snapshot %s: %w", parent, err)};
    if (p.kind != Kind::Committed) {
      return {{}, errors::Errorf("parent %s is not committed: %w", parent, ErrFailedPrecondition)};
    }
  }
  Stmt ins(db_, "INSERT INTO snapshots(name, parent, kind) VALUES(?, ?, ?)");
  if (!ins.ok()) return {{}, DbError(db_, ins.rc(), "insert snapshot")};
  ins.Bind(1, key).Bind(2, parent).Bind(3, static_cast<long long>(kind));
  if (int rc = ins.Step(); rc != SQLITE_DONE) return {{}, DbError(db_, rc, "insert snapshot")};
  Record r{sqlite3_last_insert_rowid(db_), key, parent, kind};

  // A directory left by a transaction that never committed may be in the way.
  std::string dir = SnapshotDir(r.id);
  if (auto err = RemoveAll(dir)) return {{}, err};
  if (mkdir(dir.c_str(), 0700) != 0) {
    return {{}, errors::Errorf("failed to create snapshot dir: %w", errors::Errno(errno))};
  }
  bool ok = mkdir(FsDir(r.id).c_str(), 0755) == 0;
  if (ok && kind == Kind::Active && !parent.empty()) ok = mkdir(pathclean::Join({dir, "work"}).c_str(), 0711) == 0;
  if (!ok) {
    // Saved before RemoveAll can overwrite it. The second mkdir is skipped when the first fails,
    // so this is the errno of the one that failed.
    int e = errno;
    // Whatever stays behind is removed before the next snapshot with this id is made.
    RemoveAll(dir).IgnoreError();
    return {{}, errors::Errorf("failed to create snapshot dir: %w", errors::Errno(e))};
  }
  auto [mounts, err] = MountsOf(r);
  if (!err) err = txn.Commit();
  if (err) {
    RemoveAll(dir).IgnoreError();  // as above: the next snapshot with this id clears it
    return {{}, err};
  }
  return {mounts, {}};
}

errors::Result<std::vector<mounts::Mount>> Store::Prepare(const std::string& key, const std::string& parent) {
  return Create(key, parent, Kind::Active);
}

errors::Result<std::vector<mounts::Mount>> Store::View(const std::string& key, const std::string& parent) {
  return Create(key, parent, Kind::View);
}

errors::Result<std::vector<mounts::Mount>> Store::Mounts(const std::string& key) {
  if (auto err = Begin()) return {{}, err};
  Txn txn(db_);
  auto [r, err] = Get(key);
  if (err) return {{}, err};
  if (r.kind == Kind::Committed) {
    return {{}, errors::Errorf("snapshot %s is committed: %w", key, ErrFailedPrecondition)};
  }
  // The list is not stored but worked out again from the chain, under the root this Store was
  // opened with.
  return MountsOf(r);
}

// Turns the active snapshot key into the committed snapshot name by changing its row; the id and
// the files stay, and key is free again. No child can be linked to the old key, since Create
// accepts committed parents only. Using the snapshot's own key as the name fails with
// ErrAlreadyExists, because the row itself still holds it.
errors::Error Store::Commit(const std::string& name, const std::string& key) {
  if (name.empty()) return errors::New("snapshot name must not be empty");
  if (auto err = Begin()) return err;
  Txn txn(db_);
  auto [r, err] = Get(key);
  if (err) return err;
  if (r.kind != Kind::Active) return errors::Errorf("snapshot %s is not active: %w", key, ErrFailedPrecondition);
  if (auto [other, e] = Get(name); !e) {
    return errors::Errorf("snapshot %s: %w", name, ErrAlreadyExists);
  } else if (!errors::Is(e, ErrNotFound)) {
    return e;
  }
  Stmt up(db_, "UPDATE snapshots SET name = ?, kind = ? WHERE id = ?");
  if (!up.ok()) return DbError(db_, up.rc(), "commit snapshot");
  up.Bind(1, name).Bind(2, static_cast<long long>(Kind::Committed)).Bind(3, r.id);
  if (int rc = up.Step(); rc != SQLITE_DONE) return DbError(db_, rc, "commit snapshot");
  // "work" may go only after this succeeds: if the commit fails the snapshot is still active, and
  // its next overlay mount needs the directory.
  if (auto e = txn.Commit()) return e;
  // Only the overlay's scratch space: the commit stands, and what stays goes with the snapshot.
  RemoveAll(pathclean::Join({SnapshotDir(r.id), "work"})).IgnoreError();
  return {};
}

errors::Error Store::Remove(const std::string& key) {
  if (auto err = Begin()) return err;
  Txn txn(db_);
  auto [r, err] = Get(key);
  if (err) return err;
  Stmt children(db_, "SELECT COUNT(*) FROM snapshots WHERE parent = ?");
  if (!children.ok()) return DbError(db_, children.rc(), "remove snapshot");
  children.Bind(1, key);
  if (int rc = children.Step(); rc != SQLITE_ROW) return DbError(db_, rc, "remove snapshot");
  // Children are found by the parent's name, so views and active snapshots block the removal as
  // much as committed ones do.
  if (children.Int(0) > 0) {
    return errors::Errorf("cannot remove snapshot %s with children: %w", key, ErrFailedPrecondition);
  }
  // The files go first: on a full disk they hold the space that the database's journal needs,
  // and a record without its directory can still be removed later, where a directory whose
  // record is gone would be lost for good.
  if (auto rerr = RemoveAll(SnapshotDir(r.id))) return rerr;
  Stmt del(db_, "DELETE FROM snapshots WHERE id = ?");
  if (!del.ok()) return DbError(db_, del.rc(), "remove snapshot");
  del.Bind(1, r.id);
  if (int rc = del.Step(); rc != SQLITE_DONE) return DbError(db_, rc, "remove snapshot");
  // If this fails the row is back without its files, and Remove can be called again, since
  // RemoveAll accepts a missing directory.
  return txn.Commit();
}

errors::Result<std::vector<Info>> Store::List() {
  if (auto err = Begin()) return {{}, err};
  Txn txn(db_);
  // Ids grow with each creation and a parent must exist before its child, so parents come before
  // their children in the result.
  Stmt st(db_, "SELECT name, parent, kind FROM snapshots ORDER BY id");
  if (!st.ok()) return {{}, DbError(db_, st.rc(), "list snapshots")};
  std::vector<Info> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back(Info{st.Text(0), st.Text(1), static_cast<Kind>(st.Int(2))});
  if (rc != SQLITE_DONE) return {{}, DbError(db_, rc, "list snapshots")};
  return {out, {}};
}

}  // namespace snapshot
