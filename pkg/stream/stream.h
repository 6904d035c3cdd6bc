// Byte streams shared by both agents.
//
// End of stream: Read returns the count read (at most n); a count of 0 with no error means the
// source has ended. An error is a failure, never the end; errors::ErrEOF is not used as a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace stream {

// A sequential source.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) = 0;
};

// Random access to a source. ReadAt fills up to n bytes from offset off; fewer than n with no
// error means the source ends inside the range (0 at or past its end). An error is a failure and
// comes with the count read before it.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual errors::Result<std::size_t> ReadAt(std::uint8_t* buf, std::size_t n, std::int64_t off) = 0;
};

// A sequential reader over a random-access one, from a starting offset.
class OffsetReader final : public Reader {
 public:
  explicit OffsetReader(ReaderAt& r, std::int64_t off = 0) : r_(r), off_(off) {}
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    auto [k, err] = r_.ReadAt(buf, n, off_);
    off_ += static_cast<std::int64_t>(k);
    return {k, err};
  }

 private:
  ReaderAt& r_;
  std::int64_t off_;
};

// A byte sink: writes p and returns the count written with any error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Result<std::size_t> Write(std::string_view p) = 0;
};

// Reads up to n bytes, fewer only at the end of the stream.
errors::Result<std::size_t> ReadFull(Reader& r, std::uint8_t* buf, std::size_t n);

// The whole content of the file at path; an error when it cannot be opened or read.
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace stream
