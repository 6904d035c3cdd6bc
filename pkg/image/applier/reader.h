// Byte streams of the layer applier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/stream/stream.h"

namespace applier {

// "unexpected EOF": a stream ended inside a compressed frame or a tar entry.
using errors::ErrUnexpectedEOF;

using stream::Reader;
using stream::ReadFull;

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

// Passes a stream through and computes its SHA-256 digest on the way.
class DigestReader : public Reader {
 public:
  explicit DigestReader(Reader& src);
  ~DigestReader() override;
  DigestReader(const DigestReader&) = delete;
  DigestReader& operator=(const DigestReader&) = delete;
  std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) override;
  // "sha256:<64 lowercase hex digits>" of everything read so far (call once, at the end).
  std::string Sum();
  std::int64_t size() const { return size_; }

 private:
  Reader& src_;
  void* ctx_;
  std::int64_t size_ = 0;
};

}  // namespace applier
