// The overlay snapshot store under a target path: a database "metadata.db" of named snapshots
// and one directory per snapshot, "snapshots/<id>/fs" (plus "work" while it is writable).
//
// Snapshots: active (writable, under a key, from Prepare), committed (read-only, under a name,
// from Commit of an active one), view (read-only, under a key, from View). Each has a parent
// name, empty for none; a committed snapshot's chain is its parent's chain plus itself.
//
// A Store holds the database under an exclusive lock from its first operation until Close, so
// stores of one target path (in any process or thread) take turns; the lock is retried every
// 50 ms without limit.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/image/snapshot/mount.h"

namespace snapshot {

using errors::ErrNotFound;                    // "not found"
extern const errors::Error ErrAlreadyExists;  // "already exists"
extern const errors::Error ErrFailedPrecondition;  // "failed precondition"

enum class Kind { View = 1, Active = 2, Committed = 3 };

struct Info {
  std::string Name;
  std::string Parent;
  Kind kind = Kind::Committed;
};

class Store {
 public:
  // Opens (creating when missing, owner-only) a store rooted at root. Fails when the root's file
  // system does not report directory-entry types.
  static errors::Result<std::unique_ptr<Store>> Open(const std::string& root);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  errors::Result<Info> Stat(const std::string& name);
  errors::Result<std::vector<mounts::Mount>> Prepare(const std::string& key, const std::string& parent);
  errors::Result<std::vector<mounts::Mount>> View(const std::string& key, const std::string& parent);
  // The mounts of an active snapshot or a view.
  errors::Result<std::vector<mounts::Mount>> Mounts(const std::string& key);
  errors::Error Commit(const std::string& name, const std::string& key);
  // Removes a snapshot's directory and then its record; a committed one only while nothing
  // builds on it. A failure may leave the record without its directory, never the reverse.
  errors::Error Remove(const std::string& key);
  // Every snapshot, oldest first.
  errors::Result<std::vector<Info>> List();
  // Releases the database and its lock. Further operations reopen them.
  errors::Error Close();

  const std::string& root() const { return root_; }

 private:
  struct Record {
    long long id = 0;
    std::string name;
    std::string parent;
    Kind kind = Kind::Committed;
  };

  explicit Store(std::string root) : root_(std::move(root)) {}
  errors::Error Begin();
  errors::Result<Record> Get(const std::string& name);
  errors::Result<std::vector<mounts::Mount>> Create(const std::string& key, const std::string& parent, Kind kind);
  errors::Result<std::vector<mounts::Mount>> MountsOf(const Record& r);
  std::string FsDir(long long id) const;
  std::string SnapshotDir(long long id) const;
  errors::Error Exec(const char* sql);

  std::string root_;
  bool userxattr_ = false;
  fd::Fd lock_fd_;
  sqlite3* db_ = nullptr;
};

}  // namespace snapshot
