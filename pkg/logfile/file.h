// A file handle that remembers being closed: once closed it never reaches the system again, so a
// second close, read or seek cannot touch a descriptor number that another file has reused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/stream/stream.h"

namespace logfile {

// "file already closed": the cause of every operation on a closed handle.
extern const errors::Error ErrClosed;

class File final : public stream::Reader, public stream::Writer {
 public:
  // Opens path with the given open(2) flags (close-on-exec is always added).
  static errors::Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode = 0);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to n bytes; 0 at the end of the file.
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  // Writes all of p unless an error stops it; the count written comes with the error.
  errors::Result<std::size_t> Write(std::string_view p) override;
  // Sets the read offset, from the start of the file.
  errors::Error Seek(std::int64_t offset);
  errors::Result<std::int64_t> Size();
  errors::Error Close();
  const std::string& name() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // "<op> <path>: <cause>", which callers can test for the cause.
  errors::Error PathError(const char* op, errors::Error cause) const;

  int fd_;  // -1 once closed
  std::string path_;
};

}  // namespace logfile
