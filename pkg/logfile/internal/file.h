// A file handle that remembers being closed: once closed it never reaches the system again, so a
// second close, read or seek cannot touch a descriptor number that another file has reused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"
#include "pkg/stream/stream.h"

namespace logfile::internal {

// Where the files of a chain are looked up: as open(2) does, or beneath a directory that no
// symbolic link may lead out of (nor a magic link of /proc).
class Root {
 public:
  Root() = default;
  // Paths given later must lie below dir. A missing dir makes every file missing.
  static Root Beneath(const std::string& dir);

  // Opens path with the open(2) flags, close-on-exec added: the descriptor, or -1 with errno.
  int Open(const std::string& path, int flags, mode_t mode) const;

 private:
  // path below dir_, or an error number.
  std::pair<std::string, int> Rel(const std::string& path) const;

  std::string dir_;  // empty: plain lookup
  fd::Fd fd_;
  int err_ = 0;  // why dir_ could not be opened
};

// What a look at one path found: the file, held by a handle that only names it (O_PATH: neither a
// FIFO nor a device reacts to it) with its status, or the error number of the lookup.
struct Named {
  fd::Fd fd;
  struct stat st {};
  int err = 0;
  static Named Look(const Root& root, const std::string& path);
};

class File final : public stream::Reader, public stream::Writer {
 public:
  // Opens path with the given open(2) flags when it is a regular file; anything else fails with
  // ErrNotRegular without being opened (opening a FIFO or a device acts on it). With O_CREAT a
  // missing file is created.
  static errors::Result<std::unique_ptr<File>> Open(const Root& root, const std::string& path, int flags,
                                                    mode_t mode = 0);
  // Opens the file that named (a handle that only names it, see Named) stands for, with st its
  // status, as Open does: regular files only.
  static errors::Result<std::unique_ptr<File>> Reopen(const fd::Fd& named, const struct stat& st,
                                                      const std::string& path, int flags);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to n bytes; 0 at the end of the file.
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  // Writes all of p unless an error stops it; the count written comes with the error.
  errors::Result<std::size_t> Write(std::string_view p) override;
  // Sets the read offset, from the start of the file.
  errors::Error Seek(std::int64_t offset);
  errors::Result<struct stat> Stat();
  errors::Result<std::int64_t> Size();
  errors::Error Close();
  const std::string& name() const { return path_; }

 private:
  File(fd::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // "<op> <path>: <cause>", which callers can test for the cause.
  errors::Error PathError(const char* op, errors::Error cause) const;

  fd::Fd fd_;  // none once closed
  std::string path_;
};

}  // namespace logfile::internal
