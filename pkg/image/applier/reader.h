// Byte streams of the layer applier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace applier {

// "unexpected EOF": a stream ended inside a compressed frame or a tar entry.
extern const errors::Error ErrUnexpectedEOF;

// A sequential source. Read returns the count read (at most n); 0 with no error means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) = 0;
};

// Reads up to n bytes, fewer only at the end of the stream.
std::pair<size_t, errors::Error> ReadFull(Reader& r, std::uint8_t* buf, size_t n);

// A reader that can show its next bytes without consuming them.
class PeekReader : public Reader {
 public:
  explicit PeekReader(Reader& src) : src_(src) {}
  // Up to n of the next bytes (fewer only at the end).
  std::pair<std::vector<std::uint8_t>, errors::Error> Peek(size_t n);
  std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) override;

 private:
  Reader& src_;
  std::vector<std::uint8_t> head_;
  size_t pos_ = 0;
};

}  // namespace applier
